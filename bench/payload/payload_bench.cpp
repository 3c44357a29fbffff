// Streams a payload blob, mapped read-only as the setup holds its own, through open_payload and
// read_exact in 262,144-byte chunks, and compares that with plain liblzma decoding of the same
// blob into a chunk of the same size.
//
//   payload_bench <blob> throughput [rounds]   both ways in interleaved rounds; prints the ratio
//   payload_bench <blob> memory reader|plain|none   one run, then this process's peak memory
#include <windows.h>

#include <lzma.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "payload/container.hpp"
#include "payload/embedded.hpp"
#include "peak_memory.hpp"

namespace {

constexpr std::size_t chunk_size = 262144;

double now_seconds() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Every file's data through the reader; the number of bytes read, or 0 after printing a failure.
std::uint64_t run_reader(std::span<const std::uint8_t> blob) {
  auto reader = qora::open_payload(blob);
  if (!reader) {
    std::printf("open_payload failed: %s\n", reader.error().text.c_str());
    return 0;
  }
  std::vector<std::uint8_t> chunk(chunk_size);
  std::uint64_t total = 0;
  for (const qora::Entry& e : reader->header().files) {
    for (std::uint64_t left = e.size; left > 0;) {
      const std::size_t n = left < chunk_size ? static_cast<std::size_t>(left) : chunk_size;
      if (auto r = reader->read_exact(std::span(chunk.data(), n)); !r) {
        std::printf("read_exact failed: %s\n", r.error().text.c_str());
        return 0;
      }
      left -= n;
      total += n;
    }
  }
  return total;
}

// The whole stream through liblzma alone; the number of bytes decoded, or 0 on failure.
std::uint64_t run_plain(std::span<const std::uint8_t> blob) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return 0;
  std::vector<std::uint8_t> chunk(chunk_size);
  stream.next_in = blob.data();
  stream.avail_in = blob.size();
  std::uint64_t total = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = chunk_size;
    ret = lzma_code(&stream, LZMA_FINISH);
    total += chunk_size - stream.avail_out;
  }
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    std::printf("plain decoding failed with code %d\n", static_cast<int>(ret));
    return 0;
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int throughput(std::span<const std::uint8_t> blob, int rounds) {
  std::vector<double> reader_times, plain_times;
  std::uint64_t reader_bytes = 0, plain_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so that neither always meets a warmer or cooler machine.
    for (int turn = 0; turn < 2; ++turn) {
      const bool reader_turn = (round + turn) % 2 == 0;
      const double start = now_seconds();
      const std::uint64_t bytes = reader_turn ? run_reader(blob) : run_plain(blob);
      const double elapsed = now_seconds() - start;
      if (bytes == 0) return 1;
      (reader_turn ? reader_times : plain_times).push_back(elapsed);
      (reader_turn ? reader_bytes : plain_bytes) = bytes;
    }
  }
  const double best = *std::min_element(plain_times.begin(), plain_times.end()) /
                      *std::min_element(reader_times.begin(), reader_times.end());
  const double middle = median(plain_times) / median(reader_times);
  std::printf("payload: %llu file bytes through the reader, %llu bytes plain (12 + manifest more), %d rounds\n",
              static_cast<unsigned long long>(reader_bytes), static_cast<unsigned long long>(plain_bytes), rounds);
  std::printf("payload: throughput ratio reader/plain: best %.3f, median %.3f (goal: at least 0.97)\n", best, middle);
  return 0;
}

int memory(std::span<const std::uint8_t> blob, const std::wstring& mode) {
  std::uint64_t bytes = 1;
  if (mode == L"reader") bytes = run_reader(blob);
  else if (mode == L"plain") bytes = run_plain(blob);
  else if (mode != L"none") return 2;
  if (bytes == 0) return 1;
  return qora::bench::print_peak_memory();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: payload_bench <blob> throughput [rounds] | memory reader|plain|none\n");
    return 2;
  }
  const std::filesystem::path path(argv[1]);
  const std::wstring what = argv[2];
  const std::wstring arg = argc > 3 ? argv[3] : L"";
  LocalFree(argv);

  auto blob = qora::MappedBlob::open(path);
  if (!blob) {
    std::printf("cannot map the payload: %s\n", blob.error().text.c_str());
    return 1;
  }
  if (what == L"throughput") return throughput(blob->bytes(), arg.empty() ? 5 : std::stoi(arg));
  if (what == L"memory") return memory(blob->bytes(), arg);
  return 2;
}
