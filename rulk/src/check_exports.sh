#!/bin/sh
# Passes when the shared library exports exactly the thirteen rulk_* entry points.
want="rulk_delete rulk_delete_async rulk_exists rulk_get rulk_get_async rulk_get_free_buffer rulk_initialize rulk_length rulk_modify_time rulk_put rulk_put_async rulk_timeout rulk_uninitialize"
got=$(nm -D --defined-only "$1" | awk 'NF == 3 { print $3 }' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] && exit 0
echo "exported: $got"
exit 1
