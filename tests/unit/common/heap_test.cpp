// What a worker frees goes back to the system once the heap is tuned for a
// long run: glibc's own heap (the sanitizers bring allocators of their own).
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/heap.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define HINTWELL_GLIBC_HEAP 1
#endif

namespace hintwell {
namespace {

#if defined(HINTWELL_GLIBC_HEAP)
// The pages this process wrote and still holds, in MB.
double private_dirty_mb() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    while (rollup >> key) {
        if (key == "Private_Dirty:") {
            double kb = 0;
            rollup >> kb;
            return kb / 1024.0;
        }
        std::getline(rollup, key);
    }
    return 0;
}

// Every page written, so that it is resident.
void* written_block(std::size_t size) {
    auto* block = static_cast<volatile char*>(std::malloc(size));
    for (std::size_t at = 0; at < size; at += 1024)
        block[at] = 1;
    return const_cast<char*>(block);
}
#endif

TEST(HeapTuning, WhatAWorkerFreesGoesBackToTheSystem) {
#if !defined(HINTWELL_GLIBC_HEAP)
    GTEST_SKIP() << "glibc's own heap only";
#else
    tune_heap_for_long_runs();
    // A large block freed, as a long dialog's text is when it grows: by
    // itself glibc would then keep what the worker below frees.
    std::free(written_block(16u << 20));

    struct Case {
        const char* name;
        std::size_t block;
    };
    for (const Case& c :
         {Case{"blocks the size of an utterance", 256u << 10}, Case{"small blocks", 1u << 10}}) {
        SCOPED_TRACE(c.name);
        const double before = private_dirty_mb();
        std::thread([&] {
            std::vector<void*> blocks;
            blocks.reserve((8u << 20) / c.block);
            for (std::size_t total = 0; total < (8u << 20); total += c.block)
                blocks.push_back(written_block(c.block));
            for (void* block : blocks)
                std::free(block);
        }).join();
        // Nothing trims the heap here: a call has ended, the program waits.
        EXPECT_LT(private_dirty_mb() - before, 1.0) << "MB still held of 8 MB freed";
    }
#endif
}

// Free pages below a block still in use: only a trim gives them back.
TEST(HeapTuning, ReturningFreeHeapGivesBackPagesBelowABlockInUse) {
#if !defined(HINTWELL_GLIBC_HEAP)
    GTEST_SKIP() << "glibc's own heap only";
#else
    std::vector<void*> blocks;
    for (std::size_t total = 0; total < (8u << 20); total += 1024)
        blocks.push_back(written_block(1024));
    void* pinned = written_block(1024);
    for (void* block : blocks)
        std::free(block);
    const double held = private_dirty_mb();
    return_free_heap();
    EXPECT_GT(held - private_dirty_mb(), 6.0) << "MB given back of 8 MB freed";
    std::free(pinned);
#endif
}

#if defined(HINTWELL_GLIBC_HEAP)
// Rounds of workers that overlap, as a call's transcriptions and hints do:
// each writes a megabyte in small blocks, hands one block on (a result the
// window keeps) and ends. Exits 0 when, after a trim, the process holds
// less than half a megabyte more than before.
[[noreturn]] void workers_come_and_go() {
    constexpr int WORKERS = 8;
    const double before = private_dirty_mb();
    std::vector<void*> kept;
    for (int round = 0; round < 3; ++round) {
        std::vector<void*> handed(WORKERS);
        std::barrier all_running(WORKERS);
        std::vector<std::thread> workers;
        for (int w = 0; w < WORKERS; ++w) {
            workers.emplace_back([&, w] {
                all_running.arrive_and_wait();
                std::vector<void*> blocks;
                for (std::size_t total = 0; total < (1u << 20); total += 2048) {
                    blocks.push_back(written_block(2048));
                    if (blocks.size() == 200)
                        handed[w] = written_block(64);
                }
                for (void* block : blocks)
                    std::free(block);
            });
        }
        for (auto& worker : workers)
            worker.join();
        kept.insert(kept.end(), handed.begin(), handed.end());
    }
    return_free_heap();
    const double held = private_dirty_mb() - before;
    std::fprintf(stderr, "%.2f MB held after 24 workers wrote 24 MB\n", held);
    std::_Exit(held < 0.5 ? 0 : 1);
}
#endif

// An arena keeps its top written after its workers end, and no trim gives
// that back: with an arena for each worker that overlaps, 24 workers left
// 1.1 MB behind; sharing two heaps, 0.2 MB.
TEST(HeapTuning, WorkersThatComeAndGoLeaveNothingWrittenAfterATrim) {
#if !defined(HINTWELL_GLIBC_HEAP)
    GTEST_SKIP() << "glibc's own heap only";
#else
    // In a fresh process: a heap that earlier cases shaped would hide it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            share_heaps_between_threads();
            tune_heap_for_long_runs();
            workers_come_and_go();
        },
        testing::ExitedWithCode(0), "MB held");
#endif
}

}  // namespace
}  // namespace hintwell
