// The compare runner: two sources read side by side and compared word by
// word, each as far as -bytes= allows; with -prefix the second only as far
// as the first is long from where it is read, when that length is known
// (from a stream the comparison ends with the stream).
#include <cstdint>

#include "app/pipeline/tds_worker.h"
#include "app/run/tarn_runners.h"
#include "platform/rk_file_io.h"

namespace {

// The bytes of a file or device from its position to its end (standard
// input may stand inside a file); false when the length is not known: a
// stream, or a device of no size (a character device such as /dev/zero).
bool length_ahead(rk_file& h, uint64_t& length) {
    const rk_kind kind = h.kind();
    if (kind == rk_kind::stream) return false;
    const int64_t size = h.size();
    if (size < 0 || (size == 0 && kind != rk_kind::file)) return false;
    const int64_t at = h.get_file_pointer();
    const int64_t from = at > 0 ? at : 0;
    length = from < size ? static_cast<uint64_t>(size - from) : 0;
    return true;
}

}  // namespace

std::optional<RunResults> run_compare(const Options& o, RunContext& c) {
    if (!prepare_stages(o, c) || !limit_first_source(o, c)) return std::nullopt;
    tds_worker* const second = second_reader(c);
    if (!second) return run_stages(o, c);
    const uint64_t limit = o.byte_limit;
    second->reader.read_limit = limit;
    uint64_t known = 0;
    if (o.bPrefix && length_ahead(c.source, known) && (limit == 0 || known < limit)) {
        // An empty first source: nothing of the second is compared.
        if (known == 0) second->reader.read_nothing = true;
        second->reader.read_limit = known;
    }
    return run_stages(o, c);
}
