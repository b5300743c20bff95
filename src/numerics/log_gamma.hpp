// ln Γ(x) through the re-entrant lgamma_r. std::lgamma writes the process-wide `signgam`, so two
// calculators building their tables in two threads would race on it; every family takes the
// logarithm of a gamma function through here instead. The values are those of std::lgamma.
#pragma once

#include <math.h>  // lgamma_r

namespace veltrane {

inline double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

}  // namespace veltrane
