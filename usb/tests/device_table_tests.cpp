#include "sim_fixture.h"

namespace korixtest {
namespace {

class DeviceTable : public SimTest {};

TEST_F(DeviceTable, Placeholder) { EXPECT_EQ(GetDevices(), 0u); }

} // namespace
} // namespace korixtest
