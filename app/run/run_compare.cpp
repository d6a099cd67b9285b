// The compare runner: two sources read side by side and compared word by
// word, each as far as -bytes= allows; with -prefix the second only as far
// as the first is long, when that length is known (from a stream the
// comparison ends with the stream).
#include <cstdint>

#include "app/pipeline/tds_worker.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_file_io.h"

std::optional<RunResults> run_compare(const Options& o, RunContext& c) {
    if (!prepare_stages(o, c) || !limit_first_source(o, c)) return std::nullopt;
    tds_worker* const second = second_reader(c);
    if (!second) return run_stages(o, c);
    const uint64_t limit = o.byte_limit;
    second->reader.read_limit = limit;
    if (o.bPrefix) {
        const int64_t size = c.source.size();
        const uint64_t known = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (known != 0 && (limit == 0 || known < limit)) second->reader.read_limit = known;
    }
    return run_stages(o, c);
}
