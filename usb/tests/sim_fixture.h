// A device table over simulated modules, emptied and refilled for each test.
#pragma once

#include "device_table.h"
#include "discovery.h"
#include "korix.h"
#include "sim_usb.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korixtest {

using korixsim::Bus;
using korixsim::Module;
using korixsim::Transfer;
using korixsim::Transport;

class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool loaded = false;
        if (!loaded) korix::LibraryLoad(), loaded = true;
    }
    void SetUp() override { Fresh(); }
    void TearDown() override { Fresh(); }

    // Forgets every module and empties the table.
    static void Fresh() {
        Bus::Instance().Reset();
        KORIX_ReloadDeviceLinks();
    }

    // Plugs modules and runs discovery (as GetDevices would, without opening).
    std::vector<std::shared_ptr<Module>> Attach(
        std::initializer_list<std::pair<std::uint16_t, Transport>> modules) {
        std::vector<std::shared_ptr<Module>> out;
        for (auto [pid, t] : modules) out.push_back(Bus::Instance().Plug(pid, t));
        korix::EnumerateDevices();
        return out;
    }
    std::shared_ptr<Module> Attach(std::uint16_t pid, Transport t = Transport::CyUSB3) {
        return Attach({{pid, t}}).front();
    }

    // The control transfers a module received (setup packets and data), in order.
    static std::vector<Transfer> Controls(const std::shared_ptr<Module>& m) {
        std::vector<Transfer> out;
        for (auto& t : m->Transcript())
            if (t.kind == Transfer::Kind::WinUsbControl ||
                (t.kind == Transfer::Kind::IoControl && t.code == 0x220020))
                out.push_back(t);
        return out;
    }
};

} // namespace korixtest
