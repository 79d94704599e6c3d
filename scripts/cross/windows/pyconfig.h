/* A stand-in for the pyconfig.h of CPython on 64-bit Windows, used only by
   scripts/cross_compile.sh: the module's sources are compiled for Windows with the 3.12 headers of
   this machine, whose pyconfig.h describes Linux. It holds what the limited API's headers ask of a
   Windows build (x64 and ARM64 alike: LLP64, a 2-byte wchar_t) and nothing more. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64)
#error "this stand-in describes 64-bit Windows only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The module is linked with python3.dll: the interpreter's functions and data are imported
   (__declspec(dllimport)), PyInit_<name> is exported (__declspec(dllexport)). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8

#define HAVE_LONG_LONG 1
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1

#endif /* Py_CONFIG_H */
