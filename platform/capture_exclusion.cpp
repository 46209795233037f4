// The capture-exclusion decisions, the same on every system: which affinity
// to ask for, whether Windows kept it, and what to tell the user.
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "platform/display_affinity.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

CaptureExclusionResult apply_capture_exclusion(const DisplayAffinityCalls& calls,
                                               std::uintptr_t hwnd, bool enabled, bool may_redraw) {
    CaptureExclusionResult result;
    if (hwnd == 0 || !calls.available || !calls.available())
        return result;  // unavailable
    if (enabled) {
        const auto build = calls.build ? calls.build() : std::nullopt;
        // Before 2004, WDA_EXCLUDEFROMCAPTURE acts as WDA_MONITOR anyway:
        // ask for what the system does and say so.
        result.affinity = build && *build >= EXCLUDE_FROM_CAPTURE_BUILD
                              ? AFFINITY_EXCLUDE_FROM_CAPTURE
                              : AFFINITY_MONITOR;
    }
    std::uint32_t code = 0;
    const bool accepted = calls.set(hwnd, result.affinity, code);
    // Some systems answer success and keep the window in the capture: only
    // what reads back counts.
    std::uint32_t kept = 0;
    const bool read_back = calls.get && calls.get(hwnd, kept);
    if (accepted && read_back && kept == result.affinity) {
        result.state = !enabled                              ? CaptureExclusion::off
                       : result.affinity == AFFINITY_MONITOR ? CaptureExclusion::black_box
                                                             : CaptureExclusion::excluded;
        return result;
    }
    if (!accepted) {
        result.error = calls.error_text ? calls.error_text(code) : "error " + std::to_string(code);
    } else if (read_back) {
        result.error = "Windows оставил значение " + hex(kept) + " вместо " + hex(result.affinity);
    } else {
        result.error = "Windows не сообщает, применилось ли значение";
    }
    const bool layered = calls.layered && calls.layered(hwnd);
    logger.warning(format_s("SetWindowDisplayAffinity failed hwnd=%s enabled=%s affinity=%s%s: %s",
                            {std::to_string(hwnd), enabled ? "True" : "False", hex(result.affinity),
                             layered ? " layered" : "", result.error}));
    if (!enabled) {
        // Nothing to hide from: the window is shown in captures either way.
        result.state = CaptureExclusion::off;
        return result;
    }
    result.state = CaptureExclusion::failed;
    result.redraw_opaque = may_redraw && layered;
    return result;
}

std::string capture_exclusion_text(const CaptureExclusionResult& result) {
    const std::string head = "Скрытие от показа экрана: ";
    switch (result.state) {
        case CaptureExclusion::off:
            return head + "выкл";
        case CaptureExclusion::excluded:
            return head + "вкл";
        case CaptureExclusion::black_box:
            return head + "чёрный прямоугольник (Windows старше 10 2004)";
        case CaptureExclusion::failed:
            return head + "не удалось — " + result.error;
        case CaptureExclusion::unavailable:
            break;
    }
    return head + "недоступно в этой системе";
}

}  // namespace hintwell
