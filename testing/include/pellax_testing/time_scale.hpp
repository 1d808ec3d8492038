// Wall-clock limits in tests, stretched for slow builds. A sanitizer build runs the same code several times slower,
// and a loaded machine slower still, so every limit a test holds goes through `scaled`: one factor for the whole
// build, set by CMake (1 plain, higher under the sanitizers), raised further by PELLAX_TIME_FACTOR in the
// environment when a machine is known to be busy.
#pragma once

#include <chrono>

namespace pellax_testing {

double time_factor();

template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
    using D = std::chrono::duration<Rep, Period>;
    return std::chrono::ceil<D>(std::chrono::duration<double, Period>(limit) * time_factor());  // never shorter
}

}  // namespace pellax_testing
