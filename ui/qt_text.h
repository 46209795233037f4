// Text at the Qt boundary: everything below ui/ speaks UTF-8 std::string.
#pragma once

#include <string_view>

#include <QString>

#include "common/error_text.h"

namespace hintwell {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace hintwell
