// Path and error helpers of the whitelist output.
#include "output_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ferro {

std::string errnoReason(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errnoReason(err));
  return Error(std::move(msg), err);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanPath(joined);
}

Status mkdirAll(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Parent first: strip trailing "/", then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Status st = mkdirAll(path.substr(0, j - 1), perm); !st) return st;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // Someone else created it meanwhile, or the path ends in "." or "..".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, err);
  }
  return Ok();
}

}  // namespace ferro
