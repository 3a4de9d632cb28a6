/*
 * Runs an nftables script through libnftables inside the helper's own process, with nft's output
 * and errors captured in buffers rather than printed. On success it returns the captured output.
 * On failure it returns nft's error text folded onto one line. On macOS it only ever returns the
 * failure.
 */
#include "helper/nft.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#ifndef __APPLE__
#include <nftables/libnftables.h>
#endif

namespace orvane::helper {

#ifdef __APPLE__

// The commands are ignored: the macOS build never reaches nftables.
Result<std::string> run_nft(std::string_view) {
  return std::unexpected(AppError("Couldn't run nft -f: nftables is Linux's."));
}

#else

namespace {

// Deleter for the unique_ptr, so the context is freed on every return path of run_nft.
struct ContextFree {
  void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

// nft's error text, its lines joined and anything unprintable (a caret line's tabs) made a space.
std::string one_line(std::string_view text) {
  // Trims each line, drops blank lines and joins the rest with "; ". For example "Error: bad\n
  // rule\n\n  ^^^\n" becomes "Error: bad; rule; ^^^".
  std::string message;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the last line takes the rest of the text and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    if (!message.empty()) message += "; ";
    message += line;
  }
  for (char& c : message) {
    // Bytes at or above 0x7F, UTF-8 included, also become spaces, so the message stays printable
    // ASCII.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
  }
  return message;
}

}  // namespace

Result<std::string> run_nft(std::string_view commands) {
  const std::unique_ptr<nft_ctx, ContextFree> context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context) return std::unexpected(AppError("Couldn't run nft -f: nftables could not start."));
  // Both buffers must be switched on before the run, or nft's text goes to the process's own
  // stdout and stderr.
  if (nft_ctx_buffer_output(context.get()) != 0 || nft_ctx_buffer_error(context.get()) != 0) {
    return std::unexpected(AppError("Couldn't run nft -f: nftables could not keep its output."));
  }
  // The library reads a C string; the whole script is one transaction.
  const std::string script(commands);
  if (nft_run_cmd_from_buffer(context.get(), script.c_str()) != 0) {
    const char* error = nft_ctx_get_error_buffer(context.get());
    // A null error buffer counts as empty text, and empty text falls back to the generic reason
    // below.
    std::string message = one_line(error != nullptr ? error : "");
    if (message.empty()) message = "nftables refused the rules";
    return std::unexpected(AppError("nft -f failed: " + message));
  }
  const char* output = nft_ctx_get_output_buffer(context.get());
  return std::string(output != nullptr ? output : "");
}

#endif

}  // namespace orvane::helper
