/*
 * Compares the whole Markdown text that conversation_markdown() builds from a list of exchanges
 * and a time string, down to the last line feed.
 */
#include <gtest/gtest.h>

#include "render/conversation_markdown.h"

namespace hintwell {
namespace {

TEST(ConversationMarkdown, ExchangesInOrderWithQuotesPhrasesAndFences) {
    // The empty line inside the first question must come out as a bare > so that the quote stays
    // in one piece. The last exchange follows the cut fence because a block left open would
    // swallow its heading.
    const std::vector<ConversationExchange> exchanges = {
        {"10:00:01", "Расскажите о себе\n\nи о проектах", "• Скажите: «Я backend-разработчик»"},
        {"10:01:30", "Напишите функцию", "• «Вот так»\n```cpp\nint f();\n```"},
        {"10:02:00", "Без ответа", ""},
        {"10:03:00", "Оборвался", "• начало\n```py\nprint(1)"},
        {"10:04:00", "После обрыва", "• «дальше»"},
    };
    EXPECT_EQ(conversation_markdown(exchanges, "2026-12-15 10:00"),
              "# Hintwell — разговор 2026-12-15 10:00\n"
              "\n## 10:00:01\n\n"
              "> Расскажите о себе\n>\n> и о проектах\n"
              "\n• Скажите: «Я backend-разработчик»\n"
              "\n## 10:01:30\n\n"
              "> Напишите функцию\n"
              "\n• «Вот так»\n```cpp\nint f();\n```\n"
              "\n## 10:02:00\n\n"
              "> Без ответа\n"
              "\n## 10:03:00\n\n"
              "> Оборвался\n"
              "\n• начало\n```py\nprint(1)\n```\n"  // the cut block is closed
              "\n## 10:04:00\n\n"
              "> После обрыва\n"
              "\n• «дальше»\n");
}

// The title line ends in a single line feed, with no empty section after it.
TEST(ConversationMarkdown, EmptyConversationIsTheHeadingOnly) {
    EXPECT_EQ(conversation_markdown({}, "2026-12-15 10:00"),
              "# Hintwell — разговор 2026-12-15 10:00\n");
}

}  // namespace
}  // namespace hintwell
