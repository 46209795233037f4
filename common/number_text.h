// Numbers written for the user, the log or the service: always with a decimal
// point. The C library's printf follows the process locale, which Qt sets from
// the user's (a Russian one writes "1,5"); these never do.
#pragma once

#include <string>

namespace hintwell {

// Exactly `decimals` places, as printf's "%.*f" in the C locale ("0.050").
std::string fixed_text(double value, int decimals);
// At most `max_decimals` places, trailing zeros and a trailing point dropped
// ("1.5", "2", "4.35"); a negative zero is "0".
std::string decimal_text(double value, int max_decimals);
// As printf's "%g" with this precision in the C locale ("150", "12.5", "2e+06").
std::string general_text(double value, int precision = 6);

}  // namespace hintwell
