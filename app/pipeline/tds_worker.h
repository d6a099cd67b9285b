// tds_worker: the record of one stream of a pipeline run and its stages,
// around its ring (tds_ring.h, with the ring protocol). The ring's
// operations move its counters and counts; the worker's operations below
// (complete_buffer, release_buffer, slot_free, stop_run, request_cut) add
// the wake-ups and the bookkeeping of the stream, and are the only code that
// moves the stop code and the cut.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rk_file_io.h"
#include "platform/rk_linux_crypt.h"
#include "platform/rk_linux_event.h"
#include "platform/rk_linux_thread.h"
#include "app/pipeline/tds_ring.h"
#include "app/pipeline/tds_text.h"

class tds_rescue;
class tds_worker;

// One digest stage on a reader's ring: its engine, thread and event, its
// release counter of the ring, and whether it took the end marker. The
// first stage of a reader is made with the worker and also tracks the peak;
// further ones, for several digests in one pass, are made by
// add_digest_stage on the main thread before th_main.
struct tds_digest_stage {
    tds_worker* worker = nullptr;
    RK_CRYPT* engine = nullptr;
    std::atomic<uint64_t>* released = nullptr;  // its counter of the worker's ring
    rk_thread thread;
    rk_event event;  // wakes this stage
    // The stage took the end marker of its stream, so that its digest (and
    // the peak) cover the whole stream. Release store by the stage; read
    // after the joins.
    std::atomic<bool> complete{false};
};

// The digest stages of a reader and what they found.
struct tds_digest {
    uint64_t index = 0;  // the context of the engines that this stream feeds
    tds_digest_stage first;
    // The stages after the first, each with its own engine; they run only
    // when the worker's do_hash is set.
    std::vector<std::unique_ptr<tds_digest_stage>> more;
    // The peak of the stream read as 16-bit samples (first stage); read
    // after the joins.
    int32_t peak_value = 0;

    // Calls f on every stage, the first first.
    template <class F>
    void each(F f) {
        f(first);
        for (const auto& stage : more) f(*stage);
    }
};

// The compare stage (on the primary of a comparison): its thread and event,
// and what it found, written by the stage and read after the joins.
struct tds_compare {
    rk_thread thread;  // slot 2 (primary only)
    // Wakes the compare stage: the primary's is waited on, and a reader
    // signals its partner's in the secondary.
    rk_event event;
    uint64_t differing_words = 0;  // difference records
    // The stream that ended first: 1 the primary's, 2 its partner's; 0 when
    // both are alike long as far as compared.
    uint64_t smaller = 0;
    std::atomic<bool> differs{false};
    // It ended at the end of a stream, not on a stop code, so that finding
    // no difference is a verdict (release store).
    std::atomic<bool> complete{false};
};

// The progress line (slot 3, primary only): its thread and events, the
// figures it is set up with, and the line itself. n_shown is kept on every
// worker: the primary's line reads its partner's too.
struct tds_progress {
    rk_thread thread;  // slot 3: progress stage (primary only)
    rk_event event;    // paces the progress stage
    // Primary: paces the progress stage once event is closed; closed by
    // th_main when every other stage has been joined.
    rk_event event_over;
    // Primary: the bytes the run will pass when that is known and standard
    // error is a terminal (0 otherwise); set before th_main. The line then
    // ends with the share done and the time left.
    uint64_t total = 0;
    // Primary: the width of the line's MiB figures (tds_mb_digits of the
    // run's largest source); set before th_main.
    int mb_digits = 6;
    // Primary: the ms time stamp from which the line counts its time and
    // average rate: the worker's time_start, or the end of what the run did
    // before its stages started (the read-back of a resume's prefix). Main
    // thread, before th_main.
    uint64_t line_start = 0;
    // Buffers the line counts as passed by slot 0 (release stores by slot 0
    // and by the progress stage, of the same values).
    std::atomic<uint64_t> n_shown{0};
    // Primary: every stage but the progress stage has been joined (release
    // store by th_main); the progress stage then prints its last line.
    std::atomic<bool> stages_over{false};
    // Primary: the line; the progress stage's, and the main thread's after
    // the joins.
    tds_line line;
};

// Reads in flight at most for one source of known size, where its ring has
// the free slots and the kernel offers a submission ring. On a disk with
// latency the bytes in flight set the rate: a 1 GiB digest of 2 MiB
// buffers ran 1.1-1.3 x as fast with 32 in flight (on a ring of 64) as with
// 16 (on a ring of 16), and 64 in flight were no faster than 32.
constexpr uint64_t TDS_MAX_IN_FLIGHT = 32;
// Writes in flight at most for one target of known position with direct
// I/O, where its ring has that many completed buffers. As with reads, the
// bytes in flight set the rate of a disk with latency: onto a device, 16
// whole 2 MiB buffers wrote about 1.6-3 x as fast as one at a time, 4 about
// 1.2-2.8 x. (A new file gains little: the file system takes writes that
// extend a file one at a time.)
constexpr uint64_t TDS_MAX_WRITES_IN_FLIGHT = 16;

// Bytes one read or write request of a copy spans at most: several
// consecutive buffers of the ring in one request. The sweep of the disk
// (bench/) gave a read plus a write their best rate with 8 MiB requests
// (3.0-3.4 GB/s in all with 4 to 32 in flight, against 1.9-2.0 GB/s with
// 2 MiB requests); a digest or a compare reads one buffer a request.
constexpr uint64_t TDS_SPAN_BYTES = 8ull << 20;

// The engine of a reader's or a writer's transfers, and what its transfers
// on the ring's slots returned (app/pipeline/tds_engine.h).
class tds_engine;
struct tds_landings;

// What one worker of a run does, as the run's plan says; filled where the
// worker is built and kept by it unchanged.
struct tds_worker_plan {
    bool compare = false;      // a reader of a comparison: the compare stage reads its ring
    bool peak = false;         // the first digest stage tracks the peak of 16-bit samples
    bool bench = false;        // a benchmark: the transfer alone, no digest or compare
    bool verbose = false;      // progress line and figures (a benchmark is verbose)
    bool quiet = false;        // -quiet: no difference records but the first, no blank lines
    bool pin_threads = false;  // stage threads are pinned to processors
    bool writer = false;       // the writer of a copy, consumer of its partner's ring
};

// What a reader keeps of its stream besides the ring.
struct tds_reader {
    // Set before th_main:
    // Read at most this many bytes (0: the whole stream): the read-back of a
    // verified copy, -bytes= and -prefix.
    uint64_t read_limit = 0;
    // Nothing is left within the limit (a resumed copy whose target holds
    // the -bytes= length already): the stream ends without a read.
    bool read_nothing = false;
    // Read with direct I/O even when the source is in the page cache, so
    // that the medium answers (the read-back of a verified copy).
    bool medium_only = false;
    // Byte ranges of the stream (offsets from its first byte, ascending,
    // disjoint) delivered as zeros without being read. A read-back skips
    // what a copy did not write.
    std::vector<std::pair<uint64_t, uint64_t>> zero_ranges;
    // The rescue record (unreadable areas, -retry, the interrupt stop),
    // owned by TARN; null when nothing is recorded.
    tds_rescue* rescue = nullptr;

    // Written by the reader stage; read after the joins:
    uint64_t size_left = 0;  // bytes still to read (the reader stage only)
    uint64_t bytes_read = 0;  // bytes delivered into the ring
    // Bytes of them delivered as zeros without a read (holes of the source,
    // zero_ranges).
    uint64_t bytes_in_holes = 0;
    // The source could not be read to the end (a read failed for good), so
    // no digest or verdict covers the whole source (release store).
    std::atomic<bool> read_failed{false};
};

// What the writer of a copy keeps of its target besides its partner's ring.
struct tds_writer {
    rk_file* h_file_unaligned = nullptr;  // second handle for the tail; null once used
    // What a copy does with the zeros of its source (set before th_main):
    // -sparse (a device keeps its old contents where the source has zeros).
    bool sparse = false;
    uint64_t write_chunk = 524288;  // largest single write: one buffer, at least 524288
    uint64_t room = 0;              // a device's room left (the writer stage only)

    // Written by the writer stage; read after the joins: the bytes written,
    // zeroed (holes of a file target, the zeroing operation of a device)
    // and skipped, and the skipped ranges (offsets into the copied stream).
    uint64_t bytes_written = 0;
    uint64_t bytes_zeroed = 0;
    uint64_t bytes_skipped = 0;
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    // Buffers written, each released to the partner's ring as well
    // (release stores by the writer stage).
    std::atomic<uint64_t> written{0};
    // Where the reader asks the target to be cut after an unreadable block
    // of the source, as a byte offset into the copied stream (-1: no cut).
    // Stored by the reader (release); applied by th_main on the main thread
    // after every stage thread has been joined, at start_position +
    // cut_position, so that no write lands after the cut.
    std::atomic<int64_t> cut_position{-1};
};

class tds_worker {
public:
    tds_worker(const tds_worker_plan& given, RK_CRYPT* p_HASH, uint64_t hash_index,
               rk_file* h_file, rk_file* h_file_unaligned, rk_file* h_file_log, uint8_t* p_data,
               uint64_t page_size, uint64_t count_log2);
    ~tds_worker();

    // The worker's plan; verbose is set for a benchmark too.
    const tds_worker_plan plan;
    // A reader's ring. A writer's spans the same memory as its reader's
    // and stays unused: the writer consumes its partner's ring (source()).
    tds_ring ring;
    // The record of slot 0's role: a reader's, or a writer's.
    tds_reader reader;
    tds_writer writer;

    tds_worker* partner;  // the other worker of the run; null when alone
    rk_file* h_file;      // source of a reader, target of a writer
    rk_file* h_file_log;  // log file handle, open or not

    // The digest stages (slot 1: the first, digest.first.thread), the
    // compare stage (slot 2, primary) and the progress line (slot 3,
    // primary).
    tds_digest digest;
    tds_compare compare;

    rk_thread h_thread_read;  // slot 0: reader, or writer on a writer worker
    rk_event h_event_read;    // wakes slot 0

    tds_progress progress;

    uint64_t size_total;  // written by slot 0 at its start; 0 = unknown
    // The name of h_file as the command line gave it, for failure reports;
    // set before th_main (may stay null).
    const char* file_name = nullptr;
    // Buffers that one request may span (reader: one read; writer: one
    // write); 1 but for a copy (TDS_SPAN_BYTES). Set before th_main.
    uint64_t span = 1;
    // Requests the plan lets this worker's reader or writer have in flight
    // (the plan's engine and depth); 1: one call at a time. Set where the
    // worker is built from the plan, before th_main.
    uint64_t in_flight_depth = 1;

    bool primary;  // this worker drives the run (main thread, before the stages start)
    bool log_given;
    // The stages this worker runs: from the plan and the engine, narrowed
    // by th_main to the worker's role.
    bool do_hash;
    bool do_peak;
    // Cleared (release) by the compare stage on a quiet stop and when it
    // ends; readers load it (acquire) and stop waiting for the compare stage.
    std::atomic<bool> do_compare;
    bool show_progress;
    // The console is at the start of a line (a record or an unreadable-block
    // line came last), not on the progress line. Set by the compare stage and
    // the readers, cleared by the progress stage; each tests and prints
    // while holding the lock of stderr.
    std::atomic<bool> dump_shown;
    std::atomic<bool> feeds_writer;  // set by th_main, cleared by the partner writer at its end
    // Set by slot 0 after its last buffer when its stage ends (the reader's
    // store is sequentially consistent, the writer's release); set by th_main
    // for every slot once all are joined. Consumers that find it set re-read
    // the producer's counter before they conclude that nothing follows.
    std::atomic<bool> done;

    uint64_t cpu_mask;
    uint64_t cpu_first;
    uint64_t cpu_next;
    // Stop code shared by the worker's stages (release stores, acquire
    // loads): a read or write error, -1 (digest refused, reader stopped its
    // writer, a stage did not start), or the full-scale peak of a peak-only
    // stream.
    std::atomic<int32_t> status;
    uint64_t time_start;   // ms time stamp taken when the worker was built

    // Outcome for the exit status, read by TARN after th_main returned: set
    // by any stage of this worker when its part of the run did not do its
    // whole job (read or write failure, unreadable blocks stepped over, a
    // target too small, a stage that could not be started).
    std::atomic<bool> failed;
    // Not every stage of the run could be started (th_abort ran): no stage's
    // outcome covers the sources. Set on both workers by th_abort on the main
    // thread.
    bool stages_failed;
    // Position of h_file when slot 0 started (-1: a stream without one).
    // Written by slot 0 before its first transfer; read after the joins.
    int64_t start_position;

    // The constructor's part after the members: events and times.
    void set_up();
    bool th_main();
    // th_main's parts: the stages of this worker's role, the primary's
    // processor walk, and the cut of a copy target after the joins.
    void prepare_stages();
    void start_cpu_walk();
    void apply_cut();
    int th_run();
    void th_wait();
    // Joins the stage threads of this worker but the progress stage.
    void join_stages();
    uint64_t CPU_set(rk_thread& thread);

    int th_read();
    int th_write();
    int th_hash();
    int th_hash_stage(tds_digest_stage& stage, bool peak);
    // Every digest stage that ran took the end marker; read after the joins.
    bool digests_complete() const;

    // Several digests in one pass: a further digest stage with its own
    // engine (digest.more). Main thread, before th_main. 0, or -1 without
    // memory.
    int add_digest_stage(RK_CRYPT* engine);
    // The consumers of this worker's ring at the moment (acquire loads).
    tds_ring_readers ring_readers() const;
    // The number of buffers that every digest stage has released (acquire
    // loads); the reader refills a slot only below it.
    uint64_t hash_released() const;
    // Signals (and at the end of the stream also closes) every digest
    // stage's event.
    void signal_digest_stages();
    void close_digest_stages();
    int th_comp();
    // The compare stage's parts (tds_comp.cpp).
    void flush_compare_group(std::string& group);
    bool wait_compare_pair(uint64_t s, bool& valid);
    void compare_pair(uint64_t s, uint64_t ip, uint64_t length, std::string& group);
    int th_text();
    // The progress line's figures (any thread; acquire loads): the buffers
    // every stage of this stream has passed, and the buffers between the
    // two streams of the run (with a partner only).
    uint64_t passed_buffers() const;
    // The buffers slot 0 has passed: completed by a reader, written by a
    // writer (acquire load).
    uint64_t buffers_done() const;
    uint64_t buffers_between() const;
    void text_pace();
    // After a read or write failure report: ":: the read of [name] failed at
    // byte N" (write: "the write to"), N being offset, or h_file's position
    // when offset is -1.
    void print_failure_place(bool write, int64_t offset);

    // Main thread, after a stage thread of this run could not be started:
    // gives both workers the stop code `error` (where they have none yet)
    // and closes all their events, so that every started stage stops at its
    // next check instead of waiting for a stage that does not exist.
    void th_abort(int error);

    // ---- Ring operations ----
    // Reader: completes buffer s of its ring with `got` bytes (0: the end
    // marker), counts the bytes and wakes every consumer.
    // `in_hole`: the buffer was delivered as zeros without a read (hole):
    // 1, or 2 when its bytes were cleared too.
    void complete_buffer(uint64_t s, int64_t got, uint8_t in_hole = 0);
    // Consumer: releases every buffer before `next` by advancing its own
    // counter of this worker's ring, and wakes the reader.
    void release_buffer(std::atomic<uint64_t>& counter, uint64_t next);
    // Whether the slot of buffer s is free for the reader: the ring's room
    // over the consumers that still read it.
    bool slot_free(uint64_t s);
    // Stops the run of this worker with `code` (a read or write error, or
    // -1, or a peak-only stream's full-scale peak): no stage goes on past
    // its next check. `failure` marks this worker's part failed.
    void stop_run(int32_t code, bool failure = true);
    bool stopped() { return status.load(std::memory_order_acquire) != 0; }
    // Writer worker: asks th_main to cut the target at `offset` bytes into
    // the copied stream once every stage has been joined.
    void request_cut(int64_t offset);

private:
    // The ring a writer consumes: its partner's.
    tds_ring& source() const { return partner->ring; }
    // What a reader keeps between the steps of th_read.
    struct read_state {
        bool digest;           // a digest or peak stage reads the ring
        bool reads_alone;      // a read benchmark: nobody reads the ring
        bool follows_partner;  // the stream ends with its partner's
        bool positioned;       // buffer s is read at base + s * page_size
        bool clamp;            // a device or a limited stream: no read past its end
        bool limited;          // read_limit ends the stream before its end
        bool seek_holes;       // a regular file: holes are found and not read
        int64_t data_end;      // seek_holes: known data up to here
        int64_t hole_end;      // seek_holes: a known hole up to here
        size_t zero_index;     // the first of zero_ranges not yet passed
        int64_t base;          // position of buffer 0 (positioned)
        uint64_t left;         // bytes from buffer 0 to the end (positioned)
        uint64_t crc_count;    // unreadable blocks so far
        uint64_t bad_start;    // start of the current run of unreadable blocks
        int32_t error;         // errno of the read that failed for good
        tds_engine* engine;    // the engine of the read loop (while it runs)
        uint64_t span;         // buffers one request may span on that engine
    };
    // Outcome of one buffer's read.
    struct read_result {
        int64_t got;       // bytes read into the buffer before any failure
        int32_t error;     // 0, or the errno of the read that failed
        int64_t fail_at;   // position of the failed read (-1: the stream's)
    };
    void read_setup(read_state& st);
    bool nobody_reads(const read_state& st);
    bool wait_for_room(const read_state& st, uint64_t s);
    bool partner_ended(const read_state& st, uint64_t s);
    uint64_t left_at(const read_state& st, uint64_t s);
    uint64_t buffer_length(const read_state& st, uint64_t s);
    uint64_t span_length(read_state& st, uint64_t s, uint64_t limit, bool* held = nullptr);
    bool hole_at(read_state& st, uint64_t s);
    void deliver_hole(read_state& st, uint64_t s);
    void mask_zero_ranges(uint64_t s, int64_t got);
    read_result read_stream_buffer(const read_state& st, uint8_t* buffer, uint64_t len);
    read_result read_rest(const read_state& st, uint64_t s, uint8_t* buffer, uint64_t len,
                          int64_t got);
    int64_t accepted_count(const read_state& st, uint64_t s, uint64_t from, uint64_t len,
                           int64_t count);
    int64_t finish_read(read_state& st, uint64_t s, read_result r);
    int step_over_unreadable(read_state& st, uint64_t s, uint64_t len, read_result& r);
    void stop_for_good(read_state& st, int32_t error);
    void read_loop(read_state& st, tds_engine& engine);
    read_result landed_read(read_state& st, const tds_landings& flight, const tds_engine& engine,
                            uint64_t s);
    bool ask_reads(read_state& st, tds_landings& flight, tds_engine& engine, uint64_t s,
                   uint64_t& next, uint64_t ahead);
    int read_alone(read_state& st, tds_landings& flight, tds_engine& engine, uint64_t s);
    void end_stream(const read_state& st);

    // What the writer keeps between the steps of th_write.
    struct write_state {
        bool limited;         // a device: room ends at its size
        bool whole;           // direct I/O is off: buffers are written whole
        int64_t position;     // the target's position (-1: a stream)
        bool space_reported;  // the no-space line was printed
        bool holes;           // a file target: zeros are left as holes
        bool punch;           // holes: zero blocks of written buffers are punched
        bool detect;          // zero buffers are found (a file or a device)
        // A device: the ranges to zero (positions, ascending), zeroed while
        // the writes in flight run and at the end.
        std::vector<std::pair<uint64_t, uint64_t>> to_zero;
    };
    bool zero_block(write_state& st, uint64_t ip, uint64_t aligned);
    bool put_zeros(write_state& st, int64_t at, uint64_t length);
    bool zero_pending(write_state& st);
    void punch_zero_units(write_state& st, const uint8_t* data, uint64_t length, int64_t at);
    bool write_buffer_one_call(write_state& st, uint64_t ip, uint64_t aligned);
    bool finish_target(write_state& st);
    // What the writer keeps of its writes (tds_write.cpp).
    struct write_flight;
    bool write_setup(write_state& st);
    bool writes_in_flight_allowed(const write_state& st);
    void write_loop(write_state& st);
    bool write_buffers(write_state& st, write_flight& f, std::unique_ptr<tds_engine>& engine);
    bool zero_while_writing(write_state& st, const write_flight& f);
    bool settle_by_one_call(write_state& st, write_flight& f, std::unique_ptr<tds_engine>& engine);
    bool write_rest_by_one_call(write_state& st, write_flight& f, const tds_engine& engine,
                                uint64_t s);
    int write_step_by_one_call(write_state& st, uint64_t s);
    uint64_t hand_over_writes(write_state& st, write_flight& f, tds_engine& engine, uint64_t s,
                              uint64_t& asked_buffers);
    uint64_t write_span(write_state& st, const write_flight& f, uint64_t in_flight, uint64_t s);
    void release_landed(write_state& st, write_flight& f, uint64_t s, int64_t got);
    bool write_on_by_one_call(write_state& st, uint64_t s, uint64_t landed);
    bool write_call_failed(write_state& st, int error, const uint8_t* data, uint64_t chunk);
    void advance(write_state& st, uint64_t length, uint64_t counted);
    bool wait_for_buffer(uint64_t s);
    void no_space(write_state& st, uint64_t room, uint64_t wanted);
    void report_room_used(bool after_space_line);
    void write_failed(int error, const wchar_t* text);
    void extend_to_failure();
    void flush_target();
    bool skip_zero_tail(write_state& st, uint64_t tail);
    bool failure_reported = false;  // write_failed reported a failure of the writer
    bool write_aligned(write_state& st, const uint8_t* buffer, uint64_t aligned);
    bool write_device_tail(write_state& st, const uint8_t* tail_data, uint64_t tail,
                           uint64_t& written);
    bool write_stream_tail(write_state& st, const uint8_t* tail_data, uint64_t tail);
    void release_written(uint64_t next, bool wrote);
    void end_writer();
};

// Index of the first 64-bit word at or after `start` in which a and b differ,
// or `words` when they agree up to there. The compare stage's scan.
uint64_t first_difference(const uint64_t* a, const uint64_t* b, uint64_t words, uint64_t start);

void* th_read_bootstrap(void* worker);
void* th_write_bootstrap(void* worker);
void* th_hash_bootstrap(void* worker);
void* th_hash_more_bootstrap(void* stage);  // a tds_digest_stage
void* th_comp_bootstrap(void* worker);
void* th_text_bootstrap(void* worker);
