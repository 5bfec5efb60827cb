#!/usr/bin/env bash
# check_exports_test.sh CHECK COMPILER
# Builds small shared libraries against one header of a made-up API and runs the export check
# (CHECK) on each: the one that exports only the API and standard-library instantiations must
# pass; each of the others adds one kind of leak to it and must fail, naming the leak.
set -euo pipefail
check=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/include"
cat >"$work/include/api.h" <<'EOF'
#ifndef API_H
#define API_H
#include <memory>
#include <vector>
#define LIB_API __attribute__((visibility("default")))
namespace acme {
namespace lib {

class Hidden;
enum Mode { kOne, kTwo };

class LIB_API Widget {
 public:
  virtual ~Widget();
  void Run(Mode mode);
};
LIB_API bool operator==(const Widget& a, const Widget& b);
LIB_API std::shared_ptr<Widget> MakeWidget(std::vector<int>& sizes);

namespace sub {
class LIB_API Listener {
 public:
  virtual ~Listener();
};
}  // namespace sub

}  // namespace lib
}  // namespace acme
#endif
EOF
cat >"$work/api.cpp" <<'EOF'
#include "api.h"
namespace acme {
namespace lib {
Widget::~Widget() = default;
void Widget::Run(Mode) {}
bool operator==(const Widget&, const Widget&) { return true; }
std::shared_ptr<Widget> MakeWidget(std::vector<int>& sizes) {
  sizes.push_back(1);
  return std::make_shared<Widget>();
}
sub::Listener::~Listener() = default;
}  // namespace lib
}  // namespace acme
EOF

# case | what the library adds to the API | what the report must name ("" : the check passes)
cases=(
  "api only||"
  "an undeclared class|namespace acme { namespace lib { struct LIB_API Registry { void Find(); }; void Registry::Find() {} } }|acme::lib::Registry::Find"
  "a class the header only declares|namespace acme { namespace lib { class LIB_API Hidden { public: void Go(); }; void Hidden::Go() {} } }|acme::lib::Hidden::Go"
  "an internal type inside a standard template|namespace acme { namespace lib { struct LIB_API Slot { int n; }; std::shared_ptr<Slot> MakeSlot() { return std::make_shared<Slot>(); } } }|names acme::lib::Slot"
  "a public name in the wrong namespace|namespace acme { namespace lib { struct LIB_API Listener { virtual ~Listener(); }; Listener::~Listener() = default; } }|acme::lib::Listener::~Listener"
  "a function of no namespace|extern \"C\" LIB_API int acme_helper() { return 1; }|acme_helper"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name extra expect <<<"$entry"
  { cat "$work/api.cpp"; echo "$extra"; } >"$work/case.cpp"
  "$cxx" -std=c++17 -O0 -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
    -I"$work/include" "$work/case.cpp" -o "$work/libcase.so"
  rc=0
  "$check" "$work/libcase.so" acme::lib LIB_API "$work/include" >"$work/out" 2>&1 || rc=$?
  if [ -z "$expect" ]; then
    [ "$rc" -eq 0 ] || { echo "FAIL $name: the check failed (exit $rc)"; cat "$work/out"; failed=1; continue; }
  elif [ "$rc" -ne 1 ]; then
    echo "FAIL $name: the check did not fail (exit $rc)"; cat "$work/out"; failed=1; continue
  elif ! grep -qF -- "$expect" "$work/out"; then
    echo "FAIL $name: the report does not name $expect"; cat "$work/out"; failed=1; continue
  fi
  echo "ok   $name"
done
exit "$failed"
