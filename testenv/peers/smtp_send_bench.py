#!/usr/bin/python3
# The comparison of the SMTP benchmark: Python's smtplib sends the messages of a file over one
# connection and writes the seconds it took (connection and QUIT included) to the result file.
# The file holds, per message, its length in decimal, a line feed and its bytes.
# Usage: smtp_send_bench.py --port P --in FILE --result FILE --sender A --recipient B

import argparse
import smtplib
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--in", dest="source", required=True)
    parser.add_argument("--result", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--recipient", required=True)
    args = parser.parse_args()
    with open(args.source, "rb") as f:
        data = f.read()
    messages = []
    position = 0
    while position < len(data):
        end = data.index(b"\n", position)
        length = int(data[position:end])
        messages.append(data[end + 1:end + 1 + length])
        position = end + 1 + length
    start = time.perf_counter()
    client = smtplib.SMTP("127.0.0.1", args.port)
    client.helo("127.0.0.1")
    for message in messages:
        client.sendmail(args.sender, [args.recipient], message)
    client.quit()
    seconds = time.perf_counter() - start
    with open(args.result + ".tmp", "w") as f:
        f.write("%d %.9f\n" % (len(messages), seconds))
    import os
    os.replace(args.result + ".tmp", args.result)


if __name__ == "__main__":
    main()
