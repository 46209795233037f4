// What a failure says to the user when it is shown as it stands.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace hintwell {

// What the window and the dialog say of a failure that carries no message.
inline constexpr std::string_view UNKNOWN_ERROR = "неизвестная ошибка";

// The message of whatever a call threw, as the user reads it: what() of a
// standard exception, otherwise `unknown`.
inline std::string error_text(const std::exception_ptr& error,
                              std::string_view unknown = UNKNOWN_ERROR) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

}  // namespace hintwell
