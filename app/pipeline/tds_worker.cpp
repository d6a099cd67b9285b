// tds_worker: construction and release of the worker record, the start and
// join of the stage threads, processor pinning, the thread entries and the
// worker's ring operations.
#include "app/pipeline/tds_worker.h"

#include "app/pipeline/tds_rescue.h"

#include <cstdio>
#include <cwchar>

#include "platform/rk_print.h"
#include "platform/rk_timer.h"

namespace {

constexpr size_t STAGE_STACK = 65536;  // bytes of stack for every stage thread

// The plan as the worker keeps it: a benchmark is verbose.
tds_worker_plan as_kept(tds_worker_plan plan) {
    plan.verbose = plan.verbose || plan.bench;
    return plan;
}

}  // namespace

tds_worker::tds_worker(const tds_worker_plan& given, RK_CRYPT* p_HASH, uint64_t hash_index,
                       rk_file* h_file, rk_file* h_file_unaligned, rk_file* h_file_log,
                       uint8_t* p_data, uint64_t page_size, uint64_t count_log2)
    : plan(as_kept(given)),
      ring(p_data, page_size, count_log2),
      partner(nullptr),
      h_file(h_file),
      h_file_log(h_file_log),
      size_total(0),
      primary(true),
      log_given(h_file_log != nullptr),
      do_hash(p_HASH != nullptr && p_HASH->initialized),
      do_peak(given.peak),
      do_compare(given.compare),
      show_progress(plan.verbose || (given.compare && !given.quiet)),
      dump_shown(false),
      feeds_writer(false),
      done(false),
      cpu_mask(~uint64_t{0}),
      cpu_first(1),
      cpu_next(1),
      status(0),
      time_start(0),
      failed(false),
      stages_failed(false),
      start_position(-1) {
    writer.h_file_unaligned = h_file_unaligned;
    writer.write_chunk = page_size > 524288 ? page_size : 524288;
    digest.index = hash_index;
    digest.first.worker = this;
    digest.first.engine = p_HASH;
    digest.first.released = &ring.released_by_digest[0];
    set_up();
}

// The constructor's part after its members: the events and the start times.
void tds_worker::set_up() {
    h_event_read.init(false, false);
    digest.first.event.init(false, false);
    compare.event.init(false, false);
    progress.event.init(false, false);
    progress.event_over.init(false, false);

    RK_TIME now;
    now.update();
    time_start = static_cast<uint64_t>(now.get_tick_count());
    progress.line_start = time_start;
}

tds_worker::~tds_worker() {
    // The ring's tables are released with the ring. The stages' threads and
    // events are destroyed as members, in reverse order of declaration:
    // progress, read, compare, digest.
}

// Sets the stages this worker runs from its role (writer, benchmark) and
// clears the outcome of a previous run.
void tds_worker::prepare_stages() {
    do_compare.store(do_compare.load() && partner != nullptr);
    if (plan.writer) {
        do_compare.store(false);
        do_hash = false;
        do_peak = false;
        if (partner) {
            partner->feeds_writer.store(true);
            if (!partner->plan.quiet) partner->show_progress = true;
        }
    }
    if (plan.bench) {
        // A benchmark measures the transfer alone: no digest, no compare.
        do_hash = false;
        do_peak = false;
        do_compare.store(false);
    }
    digest.peak_value = 0;
    status.store(0);
}

// The primary's processor walk starts at the highest processor of the run
// of usable processors that begins at cpu_first.
void tds_worker::start_cpu_walk() {
    uint64_t first = cpu_first;
    if (first & cpu_mask) {
        while (first & cpu_mask) first <<= 1;
        cpu_first = first;
    }
    if (first != 0) {
        cpu_first = first >> 1;
        cpu_next = cpu_first;
    } else {
        cpu_next = cpu_first;
    }
}

// A copy cut short by an unreadable block (on the writer worker): drop what
// the writer put after the first unreadable byte. Only a file can be cut,
// and only where the writer went past the cut.
void tds_worker::apply_cut() {
    const int64_t cut = writer.cut_position.load(std::memory_order_acquire);
    rk_file* target = h_file;
    if (!plan.writer || cut < 0 || target->get_size_file() == -1) return;
    const int64_t at = (start_position > 0 ? start_position : 0) + cut;
    const int64_t end = target->get_file_pointer();
    if (end <= at) return;
    if (target->seek(at, FILE_BEGIN) != 0)
        print_format_stderr(static_cast<int>(target->error),
                            L"h_file->seek(bad_start, FILE_BEGIN)");
    else if (target->set_eof() != 0)
        print_format_stderr(static_cast<int>(target->write_error), L"h_file->set_eof()");
    else
        target->file_flush();
}

// Drives one run from the main thread. On the primary: prepares both
// workers, starts the partner's stages and then its own, joins them all,
// applies a pending cut of a copy target and prints the final progress
// line; returns true, also when stages failed (their failures are in
// `failed`). On a secondary: prepares it and returns false.
bool tds_worker::th_main() {
    prepare_stages();
    if (!primary) {
        cpu_next = cpu_first;
        return false;
    }
    start_cpu_walk();

    int error = 0;
    if (partner) {
        partner->primary = false;
        partner->th_main();
        error = partner->th_run();
        if (error == 0 && show_progress)
            print_err(L"%ls%ls", plan.quiet ? L"" : L"\n", tds_line_header(true, progress.mb_digits).c_str());
    } else if (show_progress) {
        print_err(L"%ls%ls", plan.quiet ? L"" : L"\n", tds_line_header(false, progress.mb_digits).c_str());
    }
    progress.stages_over.store(false);
    if (error == 0) error = th_run();
    if (error != 0) th_abort(error);

    // The progress stage goes on until every other stage has ended.
    join_stages();
    if (partner) partner->join_stages();
    progress.stages_over.store(true, std::memory_order_release);
    progress.event_over.signal();
    progress.event_over.close();
    th_wait();
    if (partner) partner->th_wait();
    // Every stage thread has ended; a slot that never ran counts as ended too.
    done.store(true, std::memory_order_release);
    if (partner) partner->done.store(true, std::memory_order_release);

    if (partner) partner->apply_cut();

    if (show_progress && error == 0) th_text();
    return true;
}

// Starts the stage threads of this worker in the order reader or writer,
// digest, compare, progress. 0, or the error number of the first thread that
// could not be started (reported here; later slots are not started).
int tds_worker::th_run() {
    progress.n_shown.store(0);
    ring.restart();
    writer.written.store(0);

    auto start = [this](rk_thread& slot, void* (*entry)(void*), const wchar_t* text) {
        slot.conf_stack(STAGE_STACK, true);
        int error = slot.create(entry, this);
        if (!slot.created) {
            if (error == 0) error = -1;
            return print_format_stderr(error, text);
        }
        CPU_set(slot);
        return 0;
    };

    int error = start(h_thread_read, plan.writer ? th_write_bootstrap : th_read_bootstrap,
                      L"h_thread_read = CreateThread(th_read_bootstrap)");
    if (error != 0) return error;
    if (!plan.bench) {
        if (do_hash || do_peak) {
            error = start(digest.first.thread, th_hash_bootstrap,
                          L"h_thread_hash = CreateThread(th_hash_bootstrap)");
            if (error != 0) return error;
        }
        for (const auto& stage : digest.more) {
            if (!do_hash) break;
            stage->thread.conf_stack(STAGE_STACK, true);
            error = stage->thread.create(th_hash_more_bootstrap, stage.get());
            if (!stage->thread.created) {
                if (error == 0) error = -1;
                return print_format_stderr(error, L"thread = CreateThread(th_hash_more_bootstrap)");
            }
            CPU_set(stage->thread);
        }
        if (!primary) return 0;
        if (do_compare.load()) {
            error = start(compare.thread, th_comp_bootstrap,
                          L"h_thread_comp = CreateThread(th_comp_bootstrap)");
            if (error != 0) return error;
        }
    }
    if (!primary || !show_progress) return 0;
    return start(progress.thread, th_text_bootstrap,
                 L"h_thread_text = CreateThread(th_text_bootstrap)");
}

void tds_worker::th_abort(int error) {
    tds_worker* workers[2] = {this, partner};
    for (tds_worker* w : workers) {
        if (!w) continue;
        int32_t none = 0;
        w->status.compare_exchange_strong(none, error != 0 ? error : -1,
                                          std::memory_order_acq_rel);
    }
    failed.store(true, std::memory_order_release);
    for (tds_worker* w : workers) {
        if (!w) continue;
        w->stages_failed = true;
        w->h_event_read.close();
        w->digest.each([](tds_digest_stage& stage) { stage.event.close(); });
        w->compare.event.close();
        w->progress.event.close();
    }
}

// Joins the stage threads of this worker, releases their slots and closes
// its events.
void tds_worker::th_wait() {
    join_stages();
    progress.thread.wait();

    h_thread_read.close();
    digest.each([](tds_digest_stage& stage) { stage.thread.close(); });
    progress.thread.close();
    if (primary) compare.thread.close();

    h_event_read.close();
    digest.each([](tds_digest_stage& stage) { stage.event.close(); });
    compare.event.close();
    progress.event.close();
    progress.event_over.close();
}

void tds_worker::join_stages() {
    h_thread_read.wait();
    digest.each([](tds_digest_stage& stage) { stage.thread.wait(); });
    compare.thread.wait();
    if (!primary && partner) partner->compare.thread.wait();  // released by the primary already
}

// Pins a thread that has just started to the processor cpu_next and moves
// the walk on: the primary downwards, the secondary upwards, two processors
// at a time. All ones when pinning is off, else set_affinity's result.
uint64_t tds_worker::CPU_set(rk_thread& thread) {
    if (!plan.pin_threads) return ~uint64_t{0};
    const uint64_t result = thread.set_affinity(cpu_next);

    uint64_t next;
    if (primary) {
        if (cpu_next == 1) {
            next = cpu_first;
        } else {
            next = cpu_next >> 2;
            while (next != 0 && (next & cpu_mask) == 0) next >>= 2;
            if (next == 0) next = cpu_first >> 1;
            while (next != 0 && (next & cpu_mask) == 0) next >>= 1;
            if (next == 0) next = cpu_first;
        }
    } else {
        if (partner && cpu_next == partner->cpu_first) {
            next = cpu_first;
        } else {
            next = cpu_next << 2;
            while (next != 0 && (next & cpu_mask) == 0) next <<= 2;
            if (next == 0) next = cpu_first << 1;
            while (next != 0 && (next & cpu_mask) == 0) next <<= 1;
            if (next == 0) next = cpu_first;
        }
    }
    cpu_next = next;
    return result;
}

void tds_worker::complete_buffer(uint64_t s, int64_t got, uint8_t in_hole) {
    ring.complete(s, got, in_hole);
    reader.bytes_read += static_cast<uint64_t>(got);
    if (reader.rescue) reader.rescue->delivered += static_cast<uint64_t>(got);
    if (got != 0) progress.n_shown.store(s + 1, std::memory_order_release);
    if (size_total != 0) {
        const uint64_t taken = static_cast<uint64_t>(got);
        reader.size_left = taken < reader.size_left ? reader.size_left - taken : 0;
    }
    if (partner && feeds_writer.load(std::memory_order_acquire)) partner->h_event_read.signal();
    if (do_hash || do_peak) signal_digest_stages();
    if (do_compare.load(std::memory_order_acquire))
        (primary || !partner ? this : partner)->compare.event.signal();
}

void tds_worker::release_buffer(std::atomic<uint64_t>& counter, uint64_t next) {
    tds_ring::release(counter, next);
    h_event_read.signal();
}

tds_ring_readers tds_worker::ring_readers() const {
    tds_ring_readers readers;
    // The further digest stages run only with a digest.
    if (do_hash || do_peak) readers.digests = do_hash ? 1 + digest.more.size() : 1;
    readers.compare = do_compare.load(std::memory_order_acquire);
    readers.writer = feeds_writer.load(std::memory_order_acquire);
    return readers;
}

bool tds_worker::slot_free(uint64_t s) { return ring.slot_free(s, ring_readers()); }

uint64_t tds_worker::buffers_done() const {
    return plan.writer ? writer.written.load(std::memory_order_acquire) : ring.completed();
}

void tds_worker::stop_run(int32_t code, bool failure) {
    status.store(code, std::memory_order_release);
    if (failure) failed.store(true, std::memory_order_release);
}

void tds_worker::request_cut(int64_t offset) {
    writer.cut_position.store(offset, std::memory_order_release);
}

void* th_read_bootstrap(void* worker) {
    static_cast<tds_worker*>(worker)->th_read();
    return nullptr;
}

void* th_write_bootstrap(void* worker) {
    static_cast<tds_worker*>(worker)->th_write();
    return nullptr;
}

void* th_hash_bootstrap(void* worker) {
    static_cast<tds_worker*>(worker)->th_hash();
    return nullptr;
}

void* th_comp_bootstrap(void* worker) {
    static_cast<tds_worker*>(worker)->th_comp();
    return nullptr;
}

void* th_text_bootstrap(void* worker) {
    static_cast<tds_worker*>(worker)->th_text();
    return nullptr;
}
