#!/bin/sh
# install-peers.sh - install the peer tools and GNU time that the benchmark compares against
# (all from Debian packages). Run as root, or through sudo.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends mpack maildrop libmime-tools-perl maildir-utils \
    mblaze uudeview time
