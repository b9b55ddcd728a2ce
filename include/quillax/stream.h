/* Streaming detections as JSON to TCP clients, and giving detections track ids from their appearance
   embeddings. Neither function returns an error: failures are printed on standard error. */
#ifndef QUILLAX_STREAM_H
#define QUILLAX_STREAM_H

#include "quillax/export.h"
#include "quillax/network.h"

QX_EXTERN_C_BEGIN

/* Sends one JSON text to every client of the process-wide stream server, an HTTP/1.0 response carrying an
   endless JSON array ("[\n", the texts separated by ", \n", "\n]" when the server closes). The first call
   creates the server listening on port; a client that has not completed its request (up to its blank line)
   timeout microseconds after it was accepted is dropped (0 or less: never), so that clients that say nothing
   cannot hold every slot. Later calls ignore port and timeout. Clients that connect join with the text of the call that accepts them.
   A null text sends nothing. Thread-safe. */
QX_API void send_json_custom(const char *send_buf, int port, int timeout);
/* Closes the process-wide stream server: every client receives "\n]" and is disconnected, the port is released.
   The next send_json_custom creates a new server. */
QX_API void delete_json_sender(void);

/* Gives the n detections of one video frame track ids, in place, by matching their embeddings (mixed with box
   overlap by track_ciou_norm) against the detections kept from the last deque_history_size frames. sim receives
   the best match's score and sort_class how many frames in a row the track was matched; the class
   probabilities of detections matched in fewer than dets_for_show frames are set to 0. The history is
   process-wide: calls must not overlap. */
QX_API void set_track_id(detection *new_dets, int new_dets_num, float thresh, float sim_thresh,
                         float track_ciou_norm, int deque_history_size, int dets_for_track, int dets_for_show);

QX_EXTERN_C_END

#endif
