// Stand-in for the output streams' DacOutputProcess until they exist: the waveform cannot
// be played.
#include "dac.h"
#include "result_codes.h"

namespace korix {

std::uint32_t DacOutputProcess(std::uint32_t, double&, std::uint32_t, const std::uint16_t*) {
    return rc::kNotSupported;
}

} // namespace korix
