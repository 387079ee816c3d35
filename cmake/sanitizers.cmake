# GP_SANITIZE: "" | "address" (ASan + UBSan) | "thread" | "fuzzer" (libFuzzer + ASan + UBSan, clang)
set(GP_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or fuzzer")

if(GP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(GP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(GP_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
  # clang 14 cannot emit the function-type check's prologue data for coroutine bodies ("Cannot
  # represent a difference across sections"); every other UBSan check stays on.
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
  set(GP_BUILD_FUZZ ON CACHE BOOL "" FORCE)
endif()
