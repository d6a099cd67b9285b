// Test support: the digest of a file by an independent reference (coreutils,
// b2sum, xxhsum, Python's hashlib), for every digest option of tarn that has
// one.
#pragma once
#include <string>
#include <vector>

// The digest options with a reference, in tarn's fixed order of tagged
// lines: "-md5", "-sha1", ..., "-xxh128" (MD2 and MD4 have none here).
const std::vector<std::string>& referenced_digest_options();
// The tag of a tagged line for a digest option: "-sha256" -> "SHA256".
std::string digest_tag(const std::string& option);
// Lower-case hex digest of the file at path by the reference of `option`;
// empty when the reference could not run.
std::string reference_digest(const std::string& option, const std::string& path);
