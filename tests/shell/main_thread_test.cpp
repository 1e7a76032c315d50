// Work handed to the main loop from other threads: it runs on the main thread only, also while no
// loop runs (start-up, shutdown), when running it on the caller would take WebKit along onto a
// worker thread while the main thread is tearing the page down.
#include "glib/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel {
namespace {

TEST(MainThread, WorkFromAnotherThreadWaitsForTheMainLoopEvenWhileNoneRuns) {
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  // No loop runs here: nobody owns the default context, as before start-up and after shutdown.
  std::thread worker([&] {
    on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "run on the worker";
  for (int turn = 0; turn < 100 && !ran; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, OnTheRunningMainLoopWorkRunsAtOnceAndLaterWorkWaitsForIt) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  bool now = false;
  bool later = false;
  on_main_thread([&] { now = true; });
  later_on_main_thread([&] { later = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(later);
  on_main_thread([] { throw std::runtime_error("a failing task"); });  // caught, never crosses GLib
  for (int turn = 0; turn < 100 && !later; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(later);
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace korvel
