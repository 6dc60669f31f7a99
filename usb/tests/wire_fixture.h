// Plugging one module and opening it, and checking the control requests it received
// (kernel-driver modules) against the expected setup packets and data stages.
#pragma once

#include "sim_fixture.h"

#include <memory>
#include <vector>

namespace korixtest {

// Plugs a module, opens every slot, and forgets what opening sent.
inline std::shared_ptr<Module> AttachOpen(std::uint16_t pid, Transport t = Transport::CyUSB3) {
    auto m = Bus::Instance().Plug(pid, t);
    GetDevices();
    m->ClearTranscript();
    return m;
}

struct Wire {
    std::uint8_t requestType, request;
    std::uint16_t value, index, length;
    std::vector<std::uint8_t> data = {}; // checked when not empty
};

inline void ExpectWire(const std::shared_ptr<Module>& m, const std::vector<Wire>& expected) {
    std::vector<Transfer> got;
    for (const Transfer& t : m->Transcript())
        if (t.kind == Transfer::Kind::IoControl && t.code == 0x220020) got.push_back(t);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].setup.RequestType, expected[i].requestType);
        EXPECT_EQ(got[i].setup.Request, expected[i].request);
        EXPECT_EQ(got[i].setup.Value, expected[i].value);
        EXPECT_EQ(got[i].setup.Index, expected[i].index);
        EXPECT_EQ(got[i].setup.Length, expected[i].length);
        if (!expected[i].data.empty()) {
            EXPECT_EQ(got[i].data, expected[i].data);
        }
    }
}

// The byte counts of the bulk transfers a module received on an endpoint, in order.
inline std::vector<std::uint32_t> BulkCounts(const std::shared_ptr<Module>& m,
                                             std::uint8_t endpoint) {
    std::vector<std::uint32_t> out;
    for (const Transfer& t : m->Transcript()) {
        const bool driver = t.kind == Transfer::Kind::IoControl && t.code == 0x22004B &&
                            t.block.size() > 13 && t.block[13] == endpoint;
        const bool winusb = (t.kind == Transfer::Kind::WinUsbReadPipe ||
                             t.kind == Transfer::Kind::WinUsbWritePipe) &&
                            t.code == endpoint;
        if (driver || winusb) out.push_back(t.count);
    }
    return out;
}

} // namespace korixtest
