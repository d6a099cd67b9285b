// tds_worker::print_failure_place: the line after a read or write failure
// report of the pipeline that names the file and where in it the failure
// happened, since the report itself names only the call that failed.
#include "app/tds_worker.h"
#include "platform/rk_print.h"

void tds_worker::print_failure_place(bool write, int64_t offset) {
    const int64_t at = h_file->get_file_pointer();
    if (at >= 0) offset = at;  // where the transfer stopped in a file or device
    print_err(L":: the %ls [%ls] failed at byte %lld\n", write ? L"write to" : L"read of",
              wide_text(file_name ? file_name : "").c_str(), static_cast<long long>(offset));
}
