// tds_engine: the queue on the kernel's submission ring, the one-call
// engine, and the landings of a ring's slots.
#include "app/pipeline/tds_engine.h"

#include <cerrno>

#include "platform/rk_file_io.h"
#include "platform/rk_tree.h"
#include "platform/rk_uring.h"

namespace {

// Depth 1: the one request submitted is carried out by one call when it is
// handed over, and its result completed next. A positioned read is one
// positioned read. A read from a stream, which may hand over less than it
// has, is topped up until the buffer is full or a read returns 0, so that
// every buffer but the last of a stream is full; a read that fails after
// others have filled part of the buffer fails at the byte after them (a
// stream cannot give them again). A write goes from the handle's position,
// moved to `at` first where it stands elsewhere, so that after a failure
// the handle stands past the bytes that landed. A read of a descriptor is
// one positioned read of it.
class one_call_engine final : public tds_engine {
public:
    explicit one_call_engine(rk_file* file) : file_(file) {}
    unsigned depth() const override { return 1; }
    uint64_t max_span(uint64_t) const override { return 1; }
    bool fails_whole() const override { return false; }
    bool submit_read(uint8_t* buffer, uint32_t length, int64_t at, uint64_t tag) override {
        return file_ && queue(buffer, length, at, tag, false);
    }
    bool submit_write(const uint8_t* buffer, uint32_t length, int64_t at,
                      uint64_t tag) override {
        return file_ && queue(const_cast<uint8_t*>(buffer), length, at, tag, true);
    }
    bool submit_read_fd(int fd, uint8_t* buffer, uint32_t length, uint64_t at,
                        uint64_t tag) override {
        if (!queue(buffer, length, static_cast<int64_t>(at), tag, false)) return false;
        request_.by_fd = true;
        request_.fd = fd;
        return true;
    }
    int start() override;
    int complete(tds_completion& done) override;

private:
    bool queue(uint8_t* buffer, uint32_t length, int64_t at, uint64_t tag, bool write) {
        if (queued_ || in_flight_ != 0) return false;
        request_ = {buffer, length, at, tag, write, false, -1};
        queued_ = true;
        return true;
    }
    tds_completion read_stream();
    tds_completion write_call();

    struct request {
        uint8_t* buffer;
        uint32_t length;
        int64_t at;
        uint64_t tag;
        bool write;
        bool by_fd;  // a read of fd, not of the engine's file
        int fd;
    };
    rk_file* file_;  // null for an engine that reads descriptors only
    request request_{};
    bool queued_ = false;
    tds_completion done_{};
};

int one_call_engine::start() {
    if (!queued_) return 0;
    queued_ = false;
    const request& r = request_;
    if (r.write) {
        done_ = write_call();
    } else if (r.by_fd) {
        const int64_t got = rk_read_at(r.fd, r.buffer, r.length, static_cast<uint64_t>(r.at));
        done_ = got < 0 ? tds_completion{r.tag, 0, static_cast<int32_t>(-got)}
                        : tds_completion{r.tag, static_cast<int32_t>(got), 0};
    } else if (r.at < 0) {
        done_ = read_stream();
    } else {
        const int64_t got = file_->read_at(r.buffer, r.length, r.at);
        done_ = got < 0 ? tds_completion{r.tag, 0, static_cast<int32_t>(file_->error)}
                        : tds_completion{r.tag, static_cast<int32_t>(got), 0};
    }
    in_flight_ = 1;
    return 0;
}

int one_call_engine::complete(tds_completion& done) {
    if (in_flight_ == 0) return EINVAL;
    done = done_;
    in_flight_ = 0;
    return 0;
}

tds_completion one_call_engine::read_stream() {
    const request& r = request_;
    int64_t got = file_->read(r.buffer, r.length);
    if (got < 0) return {r.tag, 0, static_cast<int32_t>(file_->error)};
    uint64_t filled = static_cast<uint64_t>(got);
    while (got > 0 && filled < r.length) {
        got = file_->read(r.buffer + filled, r.length - filled);
        if (got < 0) return {r.tag, static_cast<int32_t>(filled), static_cast<int32_t>(file_->error)};
        filled += static_cast<uint64_t>(got);
    }
    return {r.tag, static_cast<int32_t>(filled), 0};
}

tds_completion one_call_engine::write_call() {
    const request& r = request_;
    if (r.at >= 0 && file_->get_file_pointer() != r.at && file_->seek(r.at, FILE_BEGIN) != 0)
        return {r.tag, 0, static_cast<int32_t>(file_->error ? file_->error : EIO)};
    if (file_->write(r.buffer, r.length) == static_cast<int64_t>(r.length))
        return {r.tag, static_cast<int32_t>(r.length), 0};
    const int32_t error = static_cast<int32_t>(file_->write_error);
    int64_t landed = 0;
    if (r.at >= 0) {
        const int64_t now = file_->get_file_pointer();
        if (now > r.at && now - r.at < static_cast<int64_t>(r.length)) landed = now - r.at;
    }
    return {r.tag, static_cast<int32_t>(landed), error != 0 ? error : -1};
}

// Up to the ring's depth in flight, each positioned on the file's
// descriptor (or on those the requests name); a completion's result is a
// byte count or a negated errno.
class uring_engine final : public tds_engine {
public:
    explicit uring_engine(rk_file* file) : file_(file) {}
    int init(unsigned depth) { return queue_.init(depth); }
    unsigned depth() const override { return queue_.depth(); }
    uint64_t max_span(uint64_t span) const override { return span > 1 ? span : 1; }
    bool fails_whole() const override { return true; }
    bool submit_read(uint8_t* buffer, uint32_t length, int64_t at, uint64_t tag) override {
        if (!file_ || at < 0) return false;
        return submit_read_fd(file_->fd, buffer, length, static_cast<uint64_t>(at), tag);
    }
    bool submit_read_fd(int fd, uint8_t* buffer, uint32_t length, uint64_t at,
                        uint64_t tag) override {
        if (!queue_.queue_read(fd, buffer, length, at, tag)) return false;
        ++queued_;
        return true;
    }
    bool submit_write(const uint8_t* buffer, uint32_t length, int64_t at,
                      uint64_t tag) override {
        if (!file_ || at < 0 ||
            !queue_.queue_write(file_->fd, buffer, length, static_cast<uint64_t>(at), tag))
            return false;
        ++queued_;
        return true;
    }
    int start() override {
        if (queued_ == 0) return 0;
        const int error = queue_.submit();
        if (error == 0) in_flight_ += queued_;
        queued_ = 0;
        return error;
    }
    int complete(tds_completion& done) override {
        int32_t result = 0;
        const int error = queue_.wait(&done.tag, &result);
        if (error != 0) return error;
        --in_flight_;
        done.bytes = result < 0 ? 0 : result;
        done.error = result < 0 ? -result : 0;
        return 0;
    }

private:
    rk_file* file_;  // null for an engine that reads descriptors only
    rk_uring queue_;
    uint64_t queued_ = 0;
};

}  // namespace

int tds_engine::drain() {
    tds_completion done{};
    while (in_flight_ != 0)
        if (const int error = complete(done)) return error;
    return 0;
}

std::unique_ptr<tds_engine> tds_make_one_call_engine(rk_file& file) {
    return std::make_unique<one_call_engine>(&file);
}

namespace {

std::unique_ptr<tds_engine> make_engine(rk_file* file, uint64_t depth, bool positioned) {
    if (positioned && depth > 1) {
        auto queue = std::make_unique<uring_engine>(file);
        if (queue->init(static_cast<unsigned>(depth)) == 0) return queue;
    }
    return std::make_unique<one_call_engine>(file);
}

}  // namespace

std::unique_ptr<tds_engine> tds_make_engine(rk_file& file, uint64_t depth, bool positioned) {
    return make_engine(&file, depth, positioned);
}

std::unique_ptr<tds_engine> tds_make_engine(uint64_t depth) {
    return make_engine(nullptr, depth, true);
}

bool tds_queue_usable() { return rk_uring_usable(); }

const char* tds_engine_name() { return rk_uring_engine(); }

int tds_landings::land_one(tds_engine& engine, uint64_t index_mask) {
    tds_completion done{};
    const int wait_error = engine.complete(done);
    if (wait_error != 0) return wait_error;
    const uint64_t tag = done.tag;
    const uint64_t first = tag & index_mask;
    const uint64_t n = span[first];
    span[first] = 1;
    // A failure before any byte is the negated errno; one after some bytes
    // (one call) keeps the count and the errno beside it.
    const int32_t res = done.bytes == 0 && done.error != 0 ? -done.error : done.bytes;
    if (n <= 1) {
        result[first] = res;
        error[first] = done.bytes != 0 ? done.error : 0;
        landed[first] = 1;
        return 0;
    }
    const bool whole = res >= 0 && static_cast<uint64_t>(res) == n * piece;
    for (uint64_t j = 0; j < n; ++j) {
        int32_t mine;
        if (whole) {
            mine = static_cast<int32_t>(piece);
        } else if (reads) {
            // The buffers the request filled keep their bytes; one it filled
            // in part goes on from there, as a short read of it alone does;
            // the rest are read alone.
            const uint64_t before = j * piece;
            const uint64_t got = res < 0 ? 0 : static_cast<uint64_t>(res);
            mine = got >= before + piece ? static_cast<int32_t>(piece)
                   : got > before        ? static_cast<int32_t>(got - before)
                                         : TDS_SPLIT;
        } else if (res < 0) {
            mine = j == 0 ? res : 0;
        } else {
            const uint64_t before = j * piece;
            const uint64_t got = static_cast<uint64_t>(res);
            mine = static_cast<int32_t>(got <= before ? 0 : got - before < piece ? got - before : piece);
        }
        result[(tag + j) & index_mask] = mine;
        error[(tag + j) & index_mask] = 0;
        landed[(tag + j) & index_mask] = 1;
    }
    return 0;
}
