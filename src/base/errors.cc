/*
 * Builds text, joined and sentinel errors and searches the tree that wrapped errors form. Is and
 * the As template both go through WalkErrors, passing a plain function and a pointer to their own
 * state. The visitor returns false to end the search at the first match.
 */
#include "base/errors.h"

#include <cstdio>
#include <cstdlib>

#include "base/stack.h"

namespace base {

Error ErrorBase::Unwrap() const { return {}; }
std::vector<Error> ErrorBase::UnwrapAll() const { return {}; }
bool ErrorBase::Is(const Error&) const { return false; }

std::string Error::String() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class JoinError final : public ErrorBase {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); i++) {
      if (i) out += '\n';
      out += errs_[i].String();
    }
    return out;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Error chains are built by our own code and are shallow; the bound only guards against a
// pathological self-referencing custom error.
constexpr int kMaxErrorDepth = 10000;

// Visits err before what it wraps, depth first. False means a visitor stopped the walk, and each
// level passes it up at once; a null error or one past the depth bound just counts as nothing
// found there.
bool Walk(const Error& err, bool (*visit)(const Error&, void*), void* arg, int depth) {
  if (!err || depth > kMaxErrorDepth) return true;
  if (!visit(err, arg)) return false;
  const ErrorBase* impl = err.Impl();
  // A single cause wins: UnwrapAll is asked only when Unwrap gives null.
  if (Error next = impl->Unwrap()) {
    return Walk(next, visit, arg, depth + 1);
  }
  for (const Error& e : impl->UnwrapAll()) {
    if (!Walk(e, visit, arg, depth + 1)) return false;
  }
  return true;
}

}  // namespace

Error NewError(std::string msg) { return MakeError<TextError>(std::move(msg)); }

const Error& Sentinel(std::string msg) { return Sentinel(NewError(std::move(msg))); }
const Error& Sentinel(Error err) { return *new Error(std::move(err)); }  // never freed

namespace detail {
void WalkErrors(const Error& err, bool (*visit)(const Error&, void*), void* arg) {
  Walk(err, visit, arg, 0);
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // Null errors are never visited, so a null target is settled here: it matches only a null err.
  if (!target) return !err;
  struct State {
    const Error* target;
    bool found = false;
  } st{&target};
  detail::WalkErrors(
      err,
      [](const Error& e, void* p) {
        auto* s = static_cast<State*>(p);
        if (e == *s->target || e.Impl()->Is(*s->target)) {
          s->found = true;
          return false;
        }
        return true;
      },
      &st);
  return st.found;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // Even one remaining error gets wrapped, so Join(a, nullptr) does not equal a, though Is still
  // finds a in it.
  return MakeError<JoinError>(std::move(kept));
}

void Fatal(std::string_view msg) {
  std::string text = "fatal error: ";
  text += msg;
  text += "\n\n";
  text += CurrentStack();
  std::fwrite(text.data(), 1, text.size(), stderr);
  // abort need not flush stdio buffers, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
