// The digest runner: the digests (and with -peak the peak levels) of one
// source, or of two side by side, each as far as -bytes= allows. The read
// benchmark of one source runs here too (of two, the compare runner): its
// readers pass the data by without digests.
#include "app/pipeline/tds_worker.h"
#include "app/run/tarn_runners.h"

std::optional<RunResults> run_digest(const Options& o, RunContext& c) {
    if (!prepare_stages(o, c) || !limit_first_source(o, c)) return std::nullopt;
    if (tds_worker* second = second_reader(c)) second->reader.read_limit = o.byte_limit;
    return run_stages(o, c);
}
