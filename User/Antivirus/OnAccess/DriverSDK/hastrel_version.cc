// The library's version stamp; present in the file, not exported.
#include <cstdint>

extern "C" {
__attribute__((used)) const unsigned char HastrelVersionString[] = "@(#)PROGRAM:Hastrel  PROJECT:Hastrel-2.0.1.72";
__attribute__((used)) const double HastrelVersionNumber = 2.0;
}
