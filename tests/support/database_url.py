#!/usr/bin/env python3
"""Prints the URL of another database on the server of a PostgreSQL URL.

    database_url.py URL NAME

The test scripts create a database of their own next to the one the suite
was given; only the path of the URL changes, the credentials and the query
(sslmode and the pool settings) stay.
"""
import sys
from urllib.parse import urlsplit, urlunsplit

url, name = sys.argv[1], sys.argv[2]
parts = urlsplit(url)
print(urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, parts.fragment)))
