// The result codes each function may give, for the chaos programs' check of every result.
// For now every code is allowed: the runs record the codes each function gave and print
// them in their summary.  The table generated from the export tables replaces this file.
#include "chaos.h"

namespace norvex::chaos {

bool CodeAllowed(const char* /*function*/, std::uint32_t /*code*/) {
    return true;
}

} // namespace norvex::chaos
