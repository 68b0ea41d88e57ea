#pragma once
// Strands for tasks of their own.
#include "runtime/asio.hpp"

namespace quillon::runtime {

// A new strand made on the io_context under `ex` (also when `ex` is itself a strand):
// strands made from a task's strand would nest in it, and everything nested under one
// strand runs one piece at a time, never in parallel. Executors of other contexts (the
// blocking pool) get a plain strand of their own.
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

}  // namespace quillon::runtime
