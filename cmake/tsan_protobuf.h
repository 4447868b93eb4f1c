// Read first by every C++ file of a ThreadSanitizer build made with g++
// (-include); scripts/build makes that build with clang, which needs none of
// this, so the header matters only to a g++ build configured by hand.
//
// g++ announces ThreadSanitizer with __SANITIZE_THREAD__, and on that macro
// protobuf's map field header gives the map field two more members, in front
// of its repeated mirror and its lock. The system's libprotobuf is built
// without ThreadSanitizer, so code compiled here and the library would
// disagree on the map field's layout: the first map read by reflection (a
// record's UTF-8 check walks every map) has the library lock what our code
// then takes for the mirror's address, and the agent crashes. clang defines
// no such macro (it answers __has_feature(thread_sanitizer), which the map
// field does not ask), so its layout already matches the library's.
// The header is read once here, with the layout the library was built with;
// its include guard keeps that layout for the rest of the file. The standard
// library's configuration is read before, while the sanitizer is still in
// view: without it the library's shared pointers take a path ThreadSanitizer
// cannot follow.
#pragma once

#include <version>

#if defined(__SANITIZE_THREAD__) && __has_include(<google/protobuf/map_field.h>)
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
