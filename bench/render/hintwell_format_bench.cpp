// Throughput of the hint formatter on ordinary hint text, and how much more a
// byte costs on inputs built to make pattern matching slow.
//   BENCH format_throughput_mbps <MB/s>        (target >= 100)
//   BENCH format_adversarial_slowdown <x>      (target <= 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "render/hintwell_format.h"

namespace {

constexpr std::size_t SIZE = 1 << 20;  // 1 MB of input per run

const char* const SAMPLE =
    "• Уточните задачу: «Правильно ли я понимаю, что нужна выборка за последний месяц?»\n"
    "• Назовите подход: **индекс по дате создания** и `EXPLAIN ANALYZE` для проверки плана.\n"
    "• Пример запроса:\n"
    "```sql\n"
    "SELECT user_id, count(*) AS orders\n"
    "FROM orders\n"
    "WHERE created_at >= now() - interval '30 days'\n"
    "GROUP BY user_id;\n"
    "```\n"
    "• Скажите: «Я бы начал с простого решения, а потом оптимизировал узкие места.»\n"
    "• Если спросят про сложность — O(n log n) из-за сортировки, память O(n); "
    "для <1000> строк разница не видна & не важна.\n"
    "• Про опыт: «В прошлом проекте мы сократили время ответа API с 800 до 120 мс.»\n\n";

std::string fill(const std::string& unit) {
    std::string s;
    s.reserve(SIZE + unit.size());
    while (s.size() + unit.size() <= SIZE)
        s += unit;
    return s;
}

// Best wall time of `runs` calls, in seconds per input byte.
double seconds_per_byte(const std::string& text, int runs) {
    double best = 1e30;
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string html = hintwell::format_hintwell_qt_html(text);
        const auto stop = std::chrono::steady_clock::now();
        sink += html.size();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    if (sink == 0)
        std::puts("(empty output)");
    return best / static_cast<double>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ordinary = fill(SAMPLE);
    if (argc > 1 && std::string(argv[1]) == "--profile-ordinary") {
        seconds_per_byte(ordinary, 200);  // a long run on ordinary text only, for a profiler
        return 0;
    }
    seconds_per_byte(ordinary, 2);  // warm up allocator and caches
    const double ordinary_cost = seconds_per_byte(ordinary, 9);
    const double mbps = 1.0 / ordinary_cost / 1e6;
    std::printf("ordinary hint text: %.1f MB/s\n", mbps);

    struct Adversarial {
        const char* name;
        std::string text;
    };
    const std::vector<Adversarial> inputs = {
        {"\xC2\xAB without \xC2\xBB", fill("\xC2\xAB")},
        {"unclosed ```", fill("```")},
        {"**", fill("**")},
        // Variants that keep a closing delimiter in reach but out of bounds.
        {"``` + line feed, never closed", "```\n" + fill("code line\n")},
        {"\xC2\xAB runs of 900 sharing one \xC2\xBB",
         fill("\xC2\xAB" + std::string(900, 'a')) + "\xC2\xBB"},
        {"** a * b", fill("**a*b")},
        {"`a\\n", fill("`a\n")},
    };
    double worst = 0;
    for (const Adversarial& a : inputs) {
        const double ratio = seconds_per_byte(a.text, 5) / ordinary_cost;
        std::printf("%-40s %.2f x ordinary cost per byte\n", a.name, ratio);
        worst = std::max(worst, ratio);
    }

    std::printf("BENCH format_throughput_mbps %.1f MB/s\n", mbps);
    std::printf("BENCH format_adversarial_slowdown %.2f x\n", worst);
    return 0;
}
