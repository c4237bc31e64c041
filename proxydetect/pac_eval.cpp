#include "proxydetect/pac_eval.h"

#include <duktape.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pac_engine.h"

// The engine's timeout hook (named in its build configuration): asked every few hundred thousand
// instructions and every 64 Ki regexp steps.
extern "C" int darorod_duk_timeout_check(void* udata) {
  return udata && static_cast<proxydetect::PacEngineState*>(udata)->pastDeadline() ? 1 : 0;
}

namespace proxydetect {

PacEngineState& engineState(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return *static_cast<PacEngineState*>(funcs.udata);
}

namespace {

// Every block carries its size in front, so the budget knows what a realloc or free gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t& blockSize(void* raw) {
  return *static_cast<std::size_t*>(raw);
}

void* cappedAlloc(void* udata, duk_size_t size) {
  auto* state = static_cast<PacEngineState*>(udata);
  if (size == 0) return nullptr;
  if (size > state->memoryLimit - state->memoryUsed) {
    state->memoryExhausted = true;
    return nullptr;
  }
  void* raw = std::malloc(size + kHeader);
  if (!raw) return nullptr;
  blockSize(raw) = size;
  state->memoryUsed += size;
  return static_cast<char*>(raw) + kHeader;
}

void cappedFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* state = static_cast<PacEngineState*>(udata);
  void* raw = static_cast<char*>(ptr) - kHeader;
  state->memoryUsed -= blockSize(raw);
  std::free(raw);
}

void* cappedRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return cappedAlloc(udata, size);
  if (size == 0) {
    cappedFree(udata, ptr);
    return nullptr;
  }
  auto* state = static_cast<PacEngineState*>(udata);
  void* raw = static_cast<char*>(ptr) - kHeader;
  std::size_t old = blockSize(raw);
  if (size > old && size - old > state->memoryLimit - state->memoryUsed) {
    state->memoryExhausted = true;
    return nullptr;
  }
  void* grown = std::realloc(raw, size + kHeader);
  if (!grown) return nullptr;
  blockSize(grown) = size;
  state->memoryUsed = state->memoryUsed - old + size;
  return static_cast<char*>(grown) + kHeader;
}

// Only reached for an error outside every protected call, which this file never makes.
void engineFatal(void*, const char* msg) {
  std::fprintf(stderr, "PAC engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

struct HeapDestroy {
  void operator()(duk_context* ctx) const { duk_destroy_heap(ctx); }
};

struct LoadArgs {
  const char* script;
  std::size_t length;
};

duk_ret_t loadStage(duk_context* ctx, void* udata) {
  auto* args = static_cast<LoadArgs*>(udata);
  installPacHelpers(ctx);
  duk_push_string(ctx, "pac");
  duk_compile_lstring_filename(ctx, 0, args->script, args->length);
  duk_call(ctx, 0);
  duk_pop(ctx);
  return 0;
}

duk_ret_t callStage(duk_context* ctx, void* udata) {
  const char* host = static_cast<const char*>(udata);
  duk_get_global_string(ctx, "FindProxyForURL");
  duk_push_string(ctx, "");
  duk_push_string(ctx, host);
  duk_call(ctx, 2);
  duk_to_string(ctx, -1);
  return 1;
}

std::string errorText(duk_context* ctx, const PacEngineState& state) {
  if (state.expired) return "execution timeout";
  const char* text = duk_safe_to_string(ctx, -1);
  return text ? text : "unknown error";
}

}  // namespace

PacEvalResult evaluatePac(const std::string& script, const std::string& host, const PacEvalOptions& options) {
  PacEngineState state;
  state.memoryLimit = options.memoryLimit;
  state.deadline = std::chrono::steady_clock::now() + options.timeout;
  state.clock = options.clock;
  state.resolverAllowance = options.resolverAllowance;
  state.resolver = options.resolver;

  std::unique_ptr<duk_context, HeapDestroy> heap(
      duk_create_heap(cappedAlloc, cappedRealloc, cappedFree, &state, engineFatal));
  if (!heap) return {PacEvalResult::Stage::Load, "cannot create the script engine"};
  duk_context* ctx = heap.get();

  LoadArgs load{script.data(), script.size()};
  if (duk_safe_call(ctx, loadStage, &load, 0, 1) != DUK_EXEC_SUCCESS) {
    return {PacEvalResult::Stage::Load, errorText(ctx, state)};
  }
  duk_pop(ctx);

  if (duk_safe_call(ctx, callStage, const_cast<char*>(host.c_str()), 0, 1) != DUK_EXEC_SUCCESS) {
    return {PacEvalResult::Stage::Call, errorText(ctx, state)};
  }
  duk_size_t len = 0;
  const char* answer = duk_get_lstring(ctx, -1, &len);
  return {PacEvalResult::Stage::Done, std::string(answer ? answer : "", len)};
}

}  // namespace proxydetect
