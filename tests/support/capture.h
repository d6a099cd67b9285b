// Test support: what a piece of code prints on the console. The code runs in
// a forked child whose stdout and stderr are fresh streams on files: the test
// process's own stdout is byte-oriented already (the test framework wrote to
// it), a stream's orientation cannot change, and the tool prints wide text.
#pragma once
#include <functional>
#include <string>

struct Captured {
    std::string out;  // what the child printed on standard output
    std::string err;  // ... and on standard error
    int status;       // what body returned (the child's exit status), or 128 + signal
};

Captured capture_child(const std::function<int()>& body);

// The exit status of body run in a forked child (what it returned, or 128 +
// signal when it died), for code that ends or changes the process.
int in_child(const std::function<int()>& body);
