// TARN: the -json object of a -check or -tree run: the algorithms, every
// listed file with its verdict, the totals and the lists of changed,
// missing, unreadable and new files.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/report/hex_text.h"
#include "app/report/tarn_json.h"

namespace {

nlohmann::ordered_json name_list(const TarnReportList& list, const char* verdict) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    bool valid = true;
    for (const TarnReportListed& f : list.files)
        if (f.verdict == verdict) names.push_back(report_name_text(f.name, valid));
    return names;
}

// The unreadable files of the list and, of a tree, the entries of its walk
// that could not be read, in the byte order of the names.
nlohmann::ordered_json unreadable_list(const TarnReportList& list) {
    if (list.unreadable_entries.empty()) return name_list(list, "unreadable");
    std::vector<std::string> names = list.unreadable_entries;
    for (const TarnReportListed& f : list.files)
        if (f.verdict == "unreadable") names.push_back(f.name);
    std::sort(names.begin(), names.end());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    bool valid = true;
    for (const std::string& name : names) out.push_back(report_name_text(name, valid));
    return out;
}

}  // namespace

std::string list_report_text(const TarnReportList& list, int exit_status) {
    nlohmann::ordered_json out;
    out["mode"] = list.mode;
    out["algorithm"] = list.algorithms.size() == 1 ? nlohmann::ordered_json(list.algorithms[0])
                                                   : nlohmann::ordered_json(nullptr);
    out["algorithms"] = list.algorithms;
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    uint64_t ok = 0;
    for (const TarnReportListed& f : list.files) {
        nlohmann::ordered_json o;
        bool valid = true;
        o["name"] = report_name_text(f.name, valid);
        if (!valid) o["name_hex"] = hex_text(f.name);
        o["algorithm"] = f.algorithm.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(f.algorithm);
        o["size"] = f.size;
        o["digest"] = f.digest.empty() ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(f.digest);
        o["verdict"] = f.verdict;
        if (f.verdict == "OK") ++ok;
        sources.push_back(o);
    }
    out["sources"] = sources;
    out["files"] = list.files.size();
    out["bytes"] = list.bytes;
    out["ok"] = ok;
    out["changed"] = name_list(list, "FAILED");
    out["missing"] = name_list(list, "missing");
    out["unreadable"] = unreadable_list(list);
    out["new"] = name_list(list, "new");
    out["improper_lines"] = list.improper;
    if (list.mode == "tree") out["skipped"] = list.skipped;
    out["interrupted"] = list.interrupted;
    out["elapsed_ms"] = list.elapsed_ms;
    out["exit_status"] = exit_status;
    return out.dump(2) + "\n";
}
