// tarn_pool: the worker pool of many-file digests (see tarn_pool.h).
#include "app/run/tarn_pool.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

#include "app/pipeline/tds_engine.h"
#include "app/report/tarn_names.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_signal.h"
#include "platform/rk_tree.h"

namespace {

// Measured on the build machines (bench/README.md): 1 MiB requests, 8
// files and 16 requests in flight a worker, at most 4 of them for one file,
// 4 workers.
constexpr uint64_t CHUNK = uint64_t(1) << 20;
constexpr unsigned SLOTS = 8;
constexpr unsigned BUFFERS = 16;
constexpr unsigned PER_FILE = 4;
constexpr uint64_t UNIT = 4096;  // the unit of direct I/O
constexpr unsigned WORKERS_MAX = 4;
constexpr size_t TAIL = 65536;  // bytes of one read past a file's stated size
constexpr uint64_t BACKLOG_MAX = 4 * CHUNK;  // bytes left in a worker's files before it takes more

// Engine start-up touches the library's global state: one at a time.
std::mutex engine_start;

struct Chunk {
    unsigned buffer;
    uint64_t offset;
    uint64_t length;  // bytes of the file this request is for
    bool landed = false;
    int32_t result = 0;
};

struct Slot {
    PoolJob* job = nullptr;
    rk_read_file file;
    uint64_t next = 0;      // offset of the next request
    uint64_t digested = 0;  // bytes fed to the engines
    bool ended = false;     // no further request: failed, short, or interrupted
    std::deque<Chunk> chunks;  // requests handed over, in file order
    std::vector<RK_CRYPT*> engines;
};

}  // namespace

struct DigestPool::Worker {
    DigestPool* pool = nullptr;
    rk_thread thread;
    // Reads the files of the slots: BUFFERS in flight on the queue, or one
    // call at a time.
    std::unique_ptr<tds_engine> reads;
    uint8_t* memory = nullptr;
    std::vector<unsigned> free_buffers;
    Slot slots[SLOTS];
    // Engines by slot and algorithm, made on first use and reused.
    std::map<unsigned, std::unique_ptr<RK_CRYPT>> engines[SLOTS];
    unsigned in_flight = 0;  // requests handed over and not landed
    std::vector<uint8_t> tail;  // the reads past a file's stated size

    // Bytes of the files in the slots not yet digested.
    uint64_t backlog() const {
        uint64_t left = 0;
        for (const Slot& s : slots)
            if (s.job && s.file.size > s.digested) left += s.file.size - s.digested;
        return left;
    }
    bool active() const {
        for (const Slot& s : slots)
            if (s.job) return true;
        return false;
    }
    bool open_job(unsigned index, PoolJob* job);
    void request(unsigned index);
    void land(uint64_t tag, int32_t result);
    void advance(unsigned index);
    void end_slot(unsigned index);
    void read_on(unsigned index);
    int wait_one(uint64_t& tag, int32_t& result);
};

namespace {

void* worker_entry(void* argument) {
    auto* w = static_cast<DigestPool::Worker*>(argument);
    w->pool->run_worker(*w);
    return nullptr;
}

}  // namespace

unsigned pool_workers(size_t files) {
    unsigned n = rk_processors();
    if (n > WORKERS_MAX) n = WORKERS_MAX;
    if (files < n) n = files == 0 ? 1 : static_cast<unsigned>(files);
    return n;
}

DigestPool::DigestPool(std::vector<PoolJob>& jobs, std::vector<size_t> order, unsigned workers,
                       bool direct, bool in_flight)
    : jobs_(jobs), order_(std::move(order)), direct_(direct) {
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) {
        auto* w = new Worker;
        w->pool = this;
        w->memory = static_cast<uint8_t*>(std::aligned_alloc(UNIT, BUFFERS * CHUNK));
        if (!w->memory) {
            delete w;
            break;
        }
        for (unsigned b = 0; b < BUFFERS; ++b) w->free_buffers.push_back(b);
        // Without a queue (none here, or the one-call path asked for), the
        // worker reads one request at a time.
        w->reads = tds_make_engine(in_flight ? BUFFERS : 1);
        workers_.push_back(w);
        if (w->thread.create(worker_entry, w) != 0) {
            workers_.pop_back();
            std::free(w->memory);
            delete w;
            break;
        }
        ++running_;
    }
}

DigestPool::~DigestPool() { join(); }

void DigestPool::join() {
    for (Worker* w : workers_) {
        w->thread.wait();
        std::free(w->memory);
        delete w;
    }
    workers_.clear();
}

bool DigestPool::wait_for(size_t index, unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return jobs_[index].done; });
}

PoolJob* DigestPool::take() {
    const size_t at = next_.fetch_add(1, std::memory_order_relaxed);
    return at < order_.size() ? &jobs_[order_[at]] : nullptr;
}

void DigestPool::finish(PoolJob& job) {
    files_done.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.done = true;
    }
    changed_.notify_all();
}

// Takes jobs into free slots, keeps requests in flight and lands them,
// until no job is left and every slot is empty. An interrupt ends every
// file in flight (marked interrupted) and takes no further job.
void DigestPool::run_worker(Worker& w) {
    bool more = true;
    for (;;) {
        const bool stop = rk_signal_caught() != 0;
        for (unsigned i = 0; i < SLOTS; ++i) {
            Slot& s = w.slots[i];
            if (stop && s.job && !s.ended) {
                s.job->interrupted = true;
                s.ended = true;
            }
            // A worker with a large file left to digest takes no further one
            // meanwhile: the others take them, each digesting on its own core.
            while (!s.job && more && !stop && w.backlog() < BACKLOG_MAX) {
                PoolJob* job = take();
                if (!job) {
                    more = false;
                    break;
                }
                if (!w.open_job(i, job)) finish(*job);
            }
            if (s.job) w.request(i);
            if (s.job) w.advance(i);
        }
        if (stop && more) {
            // Jobs not taken are marked, so that a waiter never waits for them.
            while (PoolJob* job = take()) {
                job->interrupted = true;
                finish(*job);
            }
            more = false;
        }
        if (w.in_flight == 0) {
            if (!w.active()) break;
            continue;
        }
        uint64_t tag = 0;
        int32_t result = 0;
        if (w.wait_one(tag, result) != 0) {
            // The queue failed: every file in flight is failed; nothing more lands.
            for (unsigned i = 0; i < SLOTS; ++i) {
                Slot& s = w.slots[i];
                if (!s.job) continue;
                s.job->error = EIO;
                s.chunks.clear();
                w.end_slot(i);
            }
            w.in_flight = 0;
            continue;
        }
        w.land(tag, result);
    }
}

// Opens the job's file into slot index and readies its engines. False when
// the job is over already (it could not be opened, is no regular file, or
// an engine could not start); its result is then set.
bool DigestPool::Worker::open_job(unsigned index, PoolJob* job) {
    Slot& s = slots[index];
    const int error = rk_open_read(job->path, pool->direct_, s.file);
    job->device = s.file.device;
    job->inode = s.file.inode;
    if (error != 0) {
        job->error = error;
        return false;
    }
    if (!s.file.regular) {
        job->not_regular = true;
        return false;
    }
    s.engines.clear();
    for (unsigned algorithm : job->algorithms) {
        std::unique_ptr<RK_CRYPT>& e = engines[index][algorithm];
        if (!e) {
            e = std::make_unique<RK_CRYPT>();
            std::lock_guard<std::mutex> lock(engine_start);
            if (e->init(1, 0, algorithm) != 0) {
                e.reset();
                rk_close_read(s.file);
                job->error = ENOSYS;
                return false;
            }
        }
        e->reset();
        s.engines.push_back(e.get());
    }
    s.job = job;
    s.next = s.digested = 0;
    s.ended = false;
    return true;
}

// Hands over requests for slot index while it has fewer than PER_FILE in
// flight, a buffer is free and the engine takes one.
void DigestPool::Worker::request(unsigned index) {
    Slot& s = slots[index];
    unsigned queued = 0;
    while (!s.ended && s.next < s.file.size && s.chunks.size() < PER_FILE && !free_buffers.empty()) {
        Chunk c;
        c.buffer = free_buffers.back();
        c.offset = s.next;
        c.length = s.file.size - s.next < CHUNK ? s.file.size - s.next : CHUNK;
        // Direct I/O reads whole units; the file's end comes back short.
        const uint64_t asked = s.file.direct ? (c.length + UNIT - 1) / UNIT * UNIT : c.length;
        uint8_t* buffer = memory + c.buffer * CHUNK;
        const uint64_t tag = uint64_t{index} << 32 | c.buffer;
        if (!reads->submit_read_fd(s.file.fd, buffer, static_cast<uint32_t>(asked), c.offset, tag))
            break;
        free_buffers.pop_back();
        s.chunks.push_back(c);
        s.next += c.length;
        ++queued;
    }
    in_flight += queued;
    if (queued != 0 && reads->start() != 0) {
        // The slot's file fails. Its requests keep their buffers: a queue
        // that failed to hand them over may yet do so with the next ones.
        s.job->error = EIO;
        s.ended = true;
    }
}

// The next completion: its tag, and its byte count or negated errno.
int DigestPool::Worker::wait_one(uint64_t& tag, int32_t& result) {
    tds_completion done{};
    if (const int error = reads->complete(done)) return error;
    tag = done.tag;
    result = done.bytes == 0 && done.error != 0 ? -done.error : done.bytes;
    return 0;
}

void DigestPool::Worker::land(uint64_t tag, int32_t result) {
    --in_flight;
    const unsigned index = static_cast<unsigned>(tag >> 32);
    const unsigned buffer = static_cast<unsigned>(tag & 0xffffffffu);
    Slot& s = slots[index];
    for (Chunk& c : s.chunks) {
        if (c.buffer != buffer || c.landed) continue;
        c.landed = true;
        c.result = result;
        break;
    }
    advance(index);
}

// Feeds the landed requests at the head of slot index to its engines, in
// file order; ends the slot when its file is read whole, or has failed and
// nothing of it is in flight any more.
void DigestPool::Worker::advance(unsigned index) {
    Slot& s = slots[index];
    while (!s.chunks.empty() && s.chunks.front().landed) {
        Chunk c = s.chunks.front();
        s.chunks.pop_front();
        uint8_t* buffer = memory + c.buffer * CHUNK;
        if (!s.ended) {
            // Never more than was asked for; a short count is read on
            // (from the unit it falls in, for direct I/O) up to the request's
            // end or the file's.
            uint64_t got = c.result < 0 ? 0 : static_cast<uint64_t>(c.result);
            if (got > c.length) got = c.length;
            int error = c.result < 0 ? -c.result : 0;
            while (error == 0 && got < c.length) {
                const uint64_t from = s.file.direct ? got / UNIT * UNIT : got;
                const uint64_t want = s.file.direct ? (c.length - from + UNIT - 1) / UNIT * UNIT
                                                    : c.length - from;
                const int64_t more = rk_read_at(s.file.fd, buffer + from, want, c.offset + from);
                if (more < 0) error = static_cast<int>(-more);
                if (more <= 0 || from + static_cast<uint64_t>(more) <= got) break;
                got = from + static_cast<uint64_t>(more) < c.length ? from + static_cast<uint64_t>(more)
                                                                     : c.length;
            }
            if (error != 0) {
                s.job->error = error;
                s.ended = true;
            } else {
                for (RK_CRYPT* e : s.engines) e->hash_data(0, buffer, got);
                s.digested += got;
                pool->bytes_done.fetch_add(got, std::memory_order_relaxed);
                // A file that ended before its size: what it held is digested.
                if (got < c.length) s.ended = true;
            }
        }
        free_buffers.push_back(c.buffer);
    }
    const bool whole = s.digested == s.file.size || (s.ended && !s.job->interrupted && s.job->error == 0);
    if (s.chunks.empty() && whole && !s.ended && !s.file.direct) read_on(index);
    if (s.chunks.empty() && (whole || s.ended)) end_slot(index);
}

// Reads on past the size the file stated when it was opened, up to its
// end, as a reader of a stream does: files of /proc and /sys state 0 bytes
// or one page whatever they hold, and a file may have grown meanwhile.
// Files read with direct I/O lie on disk file systems, whose sizes are true.
void DigestPool::Worker::read_on(unsigned index) {
    Slot& s = slots[index];
    s.ended = true;
    if (tail.empty()) tail.resize(TAIL);
    for (;;) {
        if (rk_signal_caught() != 0) {
            s.job->interrupted = true;
            return;
        }
        const int64_t got = rk_read_at(s.file.fd, tail.data(), tail.size(), s.digested);
        if (got < 0) s.job->error = static_cast<int>(-got);
        if (got <= 0) return;
        for (RK_CRYPT* e : s.engines) e->hash_data(0, tail.data(), static_cast<uint64_t>(got));
        s.digested += static_cast<uint64_t>(got);
        pool->bytes_done.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    }
}

// Closes the slot's file and gives its job the digests (when read whole).
void DigestPool::Worker::end_slot(unsigned index) {
    Slot& s = slots[index];
    for (const Chunk& c : s.chunks) free_buffers.push_back(c.buffer);
    s.chunks.clear();
    PoolJob* job = s.job;
    job->size = s.digested;
    if (!job->interrupted && job->error == 0) {
        for (RK_CRYPT* e : s.engines) {
            if (e->update_txt_hashes() != 0) {
                job->error = EIO;
                break;
            }
            job->hex.push_back(to_hex(e->txt_hashes[0], e->digest_length));
        }
    }
    rk_close_read(s.file);
    s.job = nullptr;
    s.engines.clear();
    pool->finish(*job);
}
