// Reading loosely typed JSON values the one way every component reads them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hintwell {

// The truth value of a JSON value: false, null, 0, "", [] and {} are false;
// everything else is true. Works on json and ordered_json alike.
template <class Json>
bool json_truthy(const Json& value) {
    using T = typename Json::value_t;
    switch (value.type()) {
        case T::boolean:
            return value.template get<bool>();
        case T::number_integer:
            return value.template get<std::int64_t>() != 0;
        case T::number_unsigned:
            return value.template get<std::uint64_t>() != 0;
        case T::number_float:
            return value.template get<double>() != 0.0;
        case T::string:
            return !value.template get_ref<const std::string&>().empty();
        case T::array:
        case T::object:
        case T::binary:
            return !value.empty();
        case T::null:
        case T::discarded:
            return false;
    }
    return false;
}

// A JSON number as a 64-bit integer: integers that fit, and reals truncated
// toward zero when the result fits. Absent for anything else (strings too:
// each caller reads those its own way).
template <class Json>
std::optional<std::int64_t> json_number_to_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.template get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.template get<double>());
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace hintwell
