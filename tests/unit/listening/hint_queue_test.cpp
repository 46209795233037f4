/*
 * Pins the rules of a queue that lets one hint stream run at a time and gathers later texts into a
 * single pending one. A request starts a stream, is refused or is queued; the end of the stream or
 * of a mute may hand the pending text back. Handing it back does not start a stream: the queue
 * stays idle until the caller requests one with that text.
 */
#include <gtest/gtest.h>

#include "listening/hint_queue.h"

namespace hintwell::test {
namespace {

using Text = std::optional<std::string>;

TEST(HintQueue, MergeRule) {
    struct Case {
        Text pending;
        const char* text;
        const char* merged;
    };
    // The texts are joined with one space and then trimmed: "  второй " and "третий" keep the two
    // spaces between them. An empty pending text acts like none, so the result has no leading
    // space.
    const Case cases[] = {
        {std::nullopt, "второй", "второй"},
        {"второй", "третий", "второй третий"},
        {"  второй ", "третий", "второй  третий"},  // only the ends are trimmed
        {"", "третий", "третий"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merged_transcript(c.pending, c.text), c.merged) << c.pending.value_or("<none>");
    }
}

TEST(HintQueue, OneStreamAtATimeAndTheRestWaits) {
    HintQueue queue;
    // A refusal leaves nothing behind; a text kept here would go out later without having been
    // accepted.
    EXPECT_EQ(queue.request("вопрос", /*signed_in=*/false), StreamRequest::refused);
    EXPECT_FALSE(queue.busy());
    EXPECT_FALSE(queue.pending());

    EXPECT_EQ(queue.request("первый вопрос", true), StreamRequest::start);
    EXPECT_TRUE(queue.busy());
    EXPECT_EQ(queue.request("второй", true), StreamRequest::queued);
    // Signed out meanwhile: still queued behind the running stream.
    EXPECT_EQ(queue.request("третий", false), StreamRequest::queued);
    EXPECT_EQ(queue.pending(), Text("второй третий"));

    // The stream ends: the two go out together, and the next one starts.
    EXPECT_EQ(queue.finish(/*auto_ask=*/true, /*muted=*/false), Text("второй третий"));
    EXPECT_FALSE(queue.busy());
    EXPECT_FALSE(queue.pending());
    EXPECT_EQ(queue.request("второй третий", true), StreamRequest::start);
}

TEST(HintQueue, WhatAStreamsEndDoesWithThePendingText) {
    struct Case {
        const char* name;
        Text pending;
        bool auto_ask;
        bool muted;
        Text follow_up;
        Text left;
    };
    // The auto-request setting outranks the mute: when it is off the text is dropped, muted or
    // not. Only when it is on does the mute decide between keeping the text and returning it.
    const Case cases[] = {
        {"nothing pending", std::nullopt, true, false, std::nullopt, std::nullopt},
        {"sent next", "второй", true, false, "второй", std::nullopt},
        {"auto-request off drops it", "второй", false, false, std::nullopt, std::nullopt},
        {"off and muted drops it too", "второй", false, true, std::nullopt, std::nullopt},
        {"muted keeps it for the end", "второй", true, true, std::nullopt, "второй"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HintQueue queue;
        ASSERT_EQ(queue.request("первый", true), StreamRequest::start);
        // Queueing directly sets up the pending text without a second request, so the row depends
        // on the end of the stream alone.
        if (c.pending)
            queue.queue(*c.pending);
        EXPECT_EQ(queue.finish(c.auto_ask, c.muted), c.follow_up);
        EXPECT_FALSE(queue.busy());
        EXPECT_EQ(queue.pending(), c.left);
    }
}

TEST(HintQueue, QueueingIgnoresBlankTexts) {
    HintQueue queue;
    queue.queue("   ");
    EXPECT_FALSE(queue.pending());
    queue.queue("  Расскажите о себе ");
    EXPECT_EQ(queue.pending(), Text("Расскажите о себе"));
    // A blank text leaves the pending one as it was, and the next real text is joined with a
    // single space.
    queue.queue("\t");
    queue.queue("и о проектах");
    EXPECT_EQ(queue.pending(), Text("Расскажите о себе и о проектах"));
}

TEST(HintQueue, TakingThePendingTextAfterAMute) {
    struct Case {
        const char* name;
        Text pending;
        bool auto_ask;
        bool busy;
        Text taken;
        Text left;
    };
    // Unlike the end of a stream, taking after a mute with auto-request off leaves the text
    // pending instead of dropping it.
    const Case cases[] = {
        {"sent", "вопрос", true, false, "вопрос", std::nullopt},
        {"nothing pending", std::nullopt, true, false, std::nullopt, std::nullopt},
        // A running stream picks it up when it ends.
        {"stream running", "вопрос", true, true, std::nullopt, "вопрос"},
        {"auto-request off", "вопрос", false, false, std::nullopt, "вопрос"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HintQueue queue;
        if (c.busy) {
            ASSERT_EQ(queue.request("первый", true), StreamRequest::start);
        }
        if (c.pending)
            queue.queue(*c.pending);
        EXPECT_EQ(queue.take_after_unmute(c.auto_ask), c.taken);
        EXPECT_EQ(queue.pending(), c.left);
        // Taking the text changes nothing about the running state, in either direction.
        EXPECT_EQ(queue.busy(), c.busy);
    }
}

}  // namespace
}  // namespace hintwell::test
