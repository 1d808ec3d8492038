#include "pellax_testing/time_scale.hpp"

#include <cstdlib>

#ifndef PELLAX_TEST_TIME_FACTOR
#define PELLAX_TEST_TIME_FACTOR 1
#endif

namespace pellax_testing {

double time_factor() {
    static const double factor = [] {
        double f = PELLAX_TEST_TIME_FACTOR;
        if (const char* env = std::getenv("PELLAX_TIME_FACTOR")) {
            char* end = nullptr;
            const double e = std::strtod(env, &end);
            if (end != env && *end == '\0' && e >= 1.0) f *= e;  // anything else leaves the build's own factor
        }
        return f;
    }();
    return factor;
}

}  // namespace pellax_testing
