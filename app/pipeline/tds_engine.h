// tds_engine: the transfer engine of a reader or a writer. Requests to read
// or write a range of bytes at a position, each with a tag, are submitted,
// handed over, and completed one at a time with their tag and result; up to
// depth() of them are in flight at once. Two engines: a queue on the
// kernel's submission ring (rk_uring), completing in whatever order the
// kernel finishes, and the one-call engine of depth 1, which carries out
// each request by one call on the file handle and so completes in order.
// A stream (no positions) is only ever read or written by the one-call
// engine. An engine made for no file reads the files whose descriptors its
// requests name, for a worker that reads several files at once. tds_landings, below, puts the completions of a ring's slots back
// in buffer order.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class rk_file;

// One completed request: its tag, the bytes it transferred and, when it
// failed, the errno of the failure that came after them (0: none; a count
// short of the length without an error is a short transfer).
struct tds_completion {
    uint64_t tag;
    int32_t bytes;
    int32_t error;
};

class tds_engine {
public:
    virtual ~tds_engine() = default;
    // Requests in flight at most.
    virtual unsigned depth() const = 0;
    // Buffers of a ring one request may span at most: 1 for the one-call
    // engine, which transfers a buffer a call.
    virtual uint64_t max_span(uint64_t span) const = 0;
    // Whether a failed request reports no bytes that landed before the
    // failure (a request of the queue fails as a whole; one call returns
    // the bytes before a failure, and fails at the next call).
    virtual bool fails_whole() const = 0;
    // Queues a read into (a write from) length bytes at buffer, at position
    // `at` of the file, or at a stream's own position when at is -1. false
    // when no further request can be queued now.
    virtual bool submit_read(uint8_t* buffer, uint32_t length, int64_t at, uint64_t tag) = 0;
    virtual bool submit_write(const uint8_t* buffer, uint32_t length, int64_t at,
                              uint64_t tag) = 0;
    // Queues a read into length bytes at buffer, at position `at` of the
    // file open on descriptor fd. false when no further request can be
    // queued now (always, for an engine that reads no descriptor).
    virtual bool submit_read_fd(int fd, uint8_t* buffer, uint32_t length, uint64_t at,
                                uint64_t tag) {
        (void)fd, (void)buffer, (void)length, (void)at, (void)tag;
        return false;
    }
    // Hands the queued requests over. 0, or the errno (none is handed over).
    virtual int start() = 0;
    // Waits for the next completion of a request handed over. 0, or the
    // errno of the wait.
    virtual int complete(tds_completion& done) = 0;
    // Requests handed over and not completed.
    uint64_t in_flight() const { return in_flight_; }
    // Waits until nothing is in flight. 0, or the errno of a wait (what is
    // in flight then stays so).
    int drain();

protected:
    uint64_t in_flight_ = 0;
};

// The engine for `depth` requests in flight on file: the queue where depth
// is above 1, the file is read or written by position and a submission ring
// can be set up; the one-call engine otherwise.
std::unique_ptr<tds_engine> tds_make_engine(rk_file& file, uint64_t depth, bool positioned);
// The one-call engine on file.
std::unique_ptr<tds_engine> tds_make_one_call_engine(rk_file& file);
// The engine for `depth` reads in flight on no file of its own, read by
// submit_read_fd only: the queue where depth is above 1 and a submission
// ring can be set up; the one-call engine otherwise.
std::unique_ptr<tds_engine> tds_make_engine(uint64_t depth);

// Whether the queue can be set up in this process (false when the
// environment asks for one call at a time), and the name of the engine that
// runs here: "io_uring" or "one call at a time".
bool tds_queue_usable();
const char* tds_engine_name();

// What the transfers in flight on a ring's slots returned, for the reader
// and the writer: landed[i] once the transfer of slot i has completed,
// result[i] its byte count, or its negated errno when it failed before any
// byte, error[i] the errno of a failure after result[i] bytes (one call);
// in_flight counts transfers handed over and not landed. A transfer that
// spans span[i] > 1 buffers from slot i (tagged with its first buffer) is
// shared out over them when it lands: each gets `piece` bytes when the
// transfer landed whole; else each gets the bytes of it that landed,
// counted from the first, but that a reader's buffers that got none get
// TDS_SPLIT (each is read again alone).
constexpr int32_t TDS_SPLIT = INT32_MIN;
struct tds_landings {
    tds_landings(uint64_t slots, uint64_t piece, bool reads)
        : result(slots, 0), error(slots, 0), landed(slots, 0), span(slots, 1), piece(piece),
          reads(reads) {}
    // Waits for the next completion of engine and records it at the slot of
    // its tag (shared out over the buffers of a span). 0, or the errno of
    // the wait.
    int land_one(tds_engine& engine, uint64_t index_mask);

    std::vector<int32_t> result;
    std::vector<int32_t> error;
    std::vector<uint8_t> landed;
    std::vector<uint32_t> span;
    uint64_t piece;
    bool reads;
};
