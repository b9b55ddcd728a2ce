/* Symbol export and C linkage for the public interface of libquillax. */
#ifndef QUILLAX_EXPORT_H
#define QUILLAX_EXPORT_H

#if defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#ifdef __cplusplus
#define QX_EXTERN_C_BEGIN extern "C" {
#define QX_EXTERN_C_END }
#else
#define QX_EXTERN_C_BEGIN
#define QX_EXTERN_C_END
#endif

#endif
