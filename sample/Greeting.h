// greeting.dll: the sample application's own library, linked at load time.
#ifndef __SAMPLE_GREETING_H__
#define __SAMPLE_GREETING_H__

#ifdef SAMPLE_GREETING_BUILD
#define SAMPLE_GREETING_API extern "C" __declspec(dllexport)
#else
#define SAMPLE_GREETING_API extern "C" __declspec(dllimport)
#endif

// A fixed UTF-8 text; the caller does not free it.
SAMPLE_GREETING_API const char *greetingText();

#endif
