# A streamed chat reply as the server benches read it: when the first and the last delta
# arrived, and the final event, the one that carries "usage".
import json
import time


def read_stream(response):
    first = last = final = None
    buf = b""
    while True:
        chunk = response.read1(65536)
        if not chunk:
            break
        buf += chunk
        while b"\n\n" in buf:
            frame, buf = buf.split(b"\n\n", 1)
            if not frame.startswith(b"data: ") or frame == b"data: [DONE]":
                continue
            now = time.perf_counter()
            event = json.loads(frame[6:])
            if event.get("usage"):
                final = event
            elif event.get("choices"):
                first = first or now
                last = now
    return first, last, final
