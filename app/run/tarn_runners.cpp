// The runner of a run, from its options.
#include "app/run/tarn_runners.h"

Runner runner_for(const Options& o) {
    // A check and a tree name their list or directory (a benchmark run
    // names no file and stays a benchmark).
    if (o.bTree && o.file_name[1]) return Runner::tree;
    if (o.bCheck && o.file_name[1]) return Runner::check;
    if (o.bBench && o.bLog) return Runner::write_bench;
    if (o.bNormalize) return Runner::normalize;
    if (o.bWrite) return Runner::copy;
    if (o.bCompare && !o.bSingle) return Runner::compare;
    return Runner::digest;
}
