#!/usr/bin/env python3
"""Reads a mail file back as a mail program would and prints what it holds.

Usage: read_mail.py <mail.eml> <attachment-out>
Prints one JSON object: the decoded subject, the plain body, and each
attachment's file name and content type; the first attachment's bytes go
to <attachment-out>.
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def main():
    with open(sys.argv[1], "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)
    body = msg.get_body(preferencelist=("plain",))
    attachments = []
    for part in msg.iter_attachments():
        data = part.get_content()
        if not attachments:
            with open(sys.argv[2], "wb") as out:
                out.write(data)
        attachments.append({
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "size": len(data),
        })
    print(json.dumps({
        "subject": str(msg["subject"]),
        "to": str(msg["to"] or ""),
        "body": body.get_content() if body is not None else None,
        "attachments": attachments,
        "defects": len(msg.defects),
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
