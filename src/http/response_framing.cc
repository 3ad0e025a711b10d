// Response framing: the handler's answer serialized as one status line,
// header block and body, and the fixed answers to refused requests.
#include "http/response_framing.h"

#include <fmt/format.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "core/ascii.h"
#include "core/logger.h"
#include "http/beast_http.h"

namespace ferro {

namespace http = boost::beast::http;

namespace {

std::string reasonPhrase(int code) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(code));
  if (r == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(r);
}

// The Date header of this second, kept per thread since every answer has one.
std::string_view httpDate() {
  thread_local time_t second = -1;
  thread_local char text[64];
  time_t now = time(nullptr);
  if (now != second) {
    struct tm t;
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    second = now;
  }
  return text;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool bodyAllowedFor(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

}  // namespace

std::string refusalResponse(const Refusal& r) {
  std::string status = fmt::format("{} {}", r.code, reasonPhrase(r.code));
  std::string body = r.text.empty() ? status : status + ": " + r.text;
  // A 417 answers an expectation attached to a body that a client honouring
  // Expect has not sent yet: the status line is the whole answer it waits
  // for, so none goes with it.
  if (r.code == 417) body.clear();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, httpDate(), body.size(), body);
}

void BufferedResponse::WriteHeader(int code) {
  if (wroteHeader_) {
    defaultWriter().write(fmt::format("answer to {}: status {} set after status {}; it is ignored",
                                      peer_, code, status_));
    return;
  }
  if (code < 100 || code > 999) {
    defaultWriter().write(fmt::format(
        "answer to {}: status {} is not a three-digit code; 500 is sent instead", peer_, code));
    code = 500;
  }
  wroteHeader_ = true;
  status_ = code;
}

Status BufferedResponse::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowedFor(status_)) {
    return Error(fmt::format("an answer with status {} has no body: {} bytes not sent", status_,
                             bytes.size()));
  }
  if (!head_)
    body_.append(bytes);
  else
    headBodySize_ += bytes.size();
  return Ok();
}

bool BufferedResponse::handlerAsksClose() const {
  const std::string* value = header_.Get("Connection");
  return value != nullptr && http::token_list(*value).exists("close");
}

std::string BufferedResponse::serialize(int versionMinor, bool close, bool keepAlive10) {
  if (!wroteHeader_) WriteHeader(200);
  std::string out =
      fmt::format("HTTP/1.{} {} {}\r\n", versionMinor >= 1 ? 1 : 0, status_, reasonPhrase(status_));
  // Sorted by name, so the header block does not depend on which layer
  // (endpoint, router, access log) set its field first; the sort is stable
  // and ignores case, so fields of one name keep the order they were added
  // in, which is the order their values are read in.
  auto items = header_.items();
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  const std::string* handlerLength = header_.Get("Content-Length");
  for (const auto& [name, value] : items) {
    if (!validFieldName(name) || equalFold(name, "Connection") ||
        equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    out.append(name).append(": ");
    const std::size_t at = out.size();
    out.append(value);
    const auto valueBegin = out.begin() + static_cast<std::ptrdiff_t>(at);
    std::replace(valueBegin, out.end(), '\r', ' ');
    std::replace(valueBegin, out.end(), '\n', ' ');
    out.append("\r\n");
  }
  if (header_.Get("Date") == nullptr) out.append("Date: ").append(httpDate()).append("\r\n");
  if (bodyAllowedFor(status_)) {
    if (!head_) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_.size());
    } else if (handlerLength != nullptr) {
      out.append("Content-Length: ").append(*handlerLength).append("\r\n");
    } else if (headBodySize_ > 0) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", headBodySize_);
    }
  }
  if (close && versionMinor >= 1) {
    out += "Connection: close\r\n";
  } else if (keepAlive10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_ && bodyAllowedFor(status_)) out += body_;
  return out;
}

}  // namespace ferro
