// The copy runner: the source read and written onto the target, from its
// start, after the target's end (-a) or where an earlier copy stopped (-r:
// a stream's prefix is read and dropped, the target's digested). The
// read-back of -verify follows on this copy's plan once TARN rendered the
// copy's outcome (run_verify, app/run/tarn_verify.cpp); a copy with -map
// over a live map is the rescue passes instead (app/run/tarn_passes.cpp).
#include "app/run/tarn.h"
#include "app/run/tarn_runners.h"

std::optional<RunResults> run_copy(TARN& run) {
    if (!prepare_stages(run) || !limit_first_source(run)) return std::nullopt;
    if (run.prepareResume() != 0) {
        if (run.bInterrupted) run.reportInterrupt();
        return std::nullopt;
    }
    return run_stages(run);
}
