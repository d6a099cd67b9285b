// tds_worker::print_failure_place: the line after a read or write failure
// report of the pipeline that names the file and where in it the failure
// happened, since the report itself names only the call that failed.
#include "app/pipeline/tds_worker.h"
#include "platform/rk_print.h"

void tds_worker::print_failure_place(bool write, int64_t offset) {
    // Without a counted offset, where the transfer stopped in a file or device.
    if (offset < 0) offset = h_file->get_file_pointer();
    const std::wstring name = wide_text(file_name ? file_name : "");
    const wchar_t* what = write ? L"write to" : L"read of";
    if (offset >= 0)
        print_err(L":: the %ls [%ls] failed at byte %lld\n", what, name.c_str(),
                  static_cast<long long>(offset));
    else
        print_err(L":: the %ls [%ls] failed (a stream, without a byte position)\n", what,
                  name.c_str());
}
