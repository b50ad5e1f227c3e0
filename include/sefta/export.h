/* sefta: the export macro.
 *
 * SEFTA_EXPORT marks exactly the functions that the library exports. The
 * library is built with hidden visibility, so nothing else leaves it. When
 * the library itself is compiled, SEFTA_BUILDING is defined; a Windows host
 * then sees the functions as dllimport. */
#ifndef SEFTA_EXPORT_H_
#define SEFTA_EXPORT_H_

#if defined(_WIN32)
#  if defined(SEFTA_BUILDING)
#    define SEFTA_EXPORT __declspec(dllexport)
#  else
#    define SEFTA_EXPORT __declspec(dllimport)
#  endif
#else
#  define SEFTA_EXPORT __attribute__((visibility("default")))
#endif

#endif /* SEFTA_EXPORT_H_ */
