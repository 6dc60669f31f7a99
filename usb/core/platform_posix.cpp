// Systems other than Windows have no NORVEX drivers: only simulated modules are reached.
#include "platform.h"
#include "sim_usb.h"

namespace korix::os {

Platform& platform() {
    return korixsim::Bus::Instance().Platform();
}

} // namespace korix::os
