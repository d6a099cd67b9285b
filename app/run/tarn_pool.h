// tarn_pool: digests of many files at once, for -tree and -check. A few
// worker threads, started once, each with its own transfer queue and
// buffers reused from file to file, take files from one shared order; a
// worker keeps several files in flight, reads a small file whole in one
// request and a large one in a run of requests, and feeds its digest
// engines in file order as the requests land. No thread or queue is made
// per file.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rk_linux_thread.h"

// One file for the pool, and what became of it.
struct PoolJob {
    std::string path;                  // opened as it is
    std::vector<unsigned> algorithms;  // digests wanted (engine numbers)
    // Results, valid once done is set:
    int error = 0;             // errno of the open or a read; 0 when read whole
    bool not_regular = false;  // no regular file (a device, FIFO, standard input): not read
    bool interrupted = false;  // an interrupt stopped it before its end
    uint64_t size = 0;         // bytes digested
    uint64_t device = 0, inode = 0;
    std::vector<std::string> hex;  // lower-case digests, in the order of algorithms
    bool done = false;  // set under the pool's lock; read through wait_for
};

class DigestPool {
public:
    // Runs workers threads (at least one) over jobs, taken in the order
    // given (indices into jobs). jobs must outlive join(). in_flight is
    // the plan's engine: each worker's own queue, or one read at a time.
    DigestPool(std::vector<PoolJob>& jobs, std::vector<size_t> order, unsigned workers,
               bool direct, bool in_flight);
    ~DigestPool();
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    // False when no worker could be started (then no job will be done).
    bool started() const { return running_ != 0; }
    // Waits until job index is done, at most ms milliseconds; true when done.
    bool wait_for(size_t index, unsigned ms);
    void join();

    std::atomic<uint64_t> files_done{0};
    std::atomic<uint64_t> bytes_done{0};

    // The workers' entry (public for the thread start).
    struct Worker;
    void run_worker(Worker& w);
    void finish(PoolJob& job);

private:
    std::vector<PoolJob>& jobs_;
    std::vector<size_t> order_;
    std::atomic<size_t> next_{0};
    bool direct_;
    std::vector<Worker*> workers_;
    unsigned running_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    friend struct Worker;
    PoolJob* take();
};

// The number of workers for a pool over `files` files on this machine.
unsigned pool_workers(size_t files);
