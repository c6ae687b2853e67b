'use strict';
'require view';
'require rpc';
'require poll';
'require dom';

// Read-only status of the SD-WAN agent: the report of "ubus call va-duvov
// status" (the agent's own status and health files), refreshed every 5 s.
// Every text from the report reaches the page as a text node, never as HTML:
// children are always passed to E() in arrays.

const callStatus = rpc.declare({
	object: 'va-duvov',
	method: 'status',
	expect: { '': {} }
});

const stateColours = {
	up: '#2e7d32',
	stale: '#ef6c00',
	never: '#757575',
	blackhole: '#c62828',
	absent: '#c62828'
};

function text(v) {
	return (v === null || v === undefined) ? '' : String(v);
}

function bytes(n) {
	if (typeof n !== 'number' || n < 0)
		return '-';
	const units = [ 'B', 'KiB', 'MiB', 'GiB', 'TiB' ];
	let i = 0;
	while (n >= 1024 && i < units.length - 1) {
		n /= 1024;
		i++;
	}
	return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
}

function age(s) {
	if (typeof s !== 'number')
		return '-';
	if (s < 0)
		return _('never');
	if (s < 120)
		return _('%d s ago').format(s);
	if (s < 7200)
		return _('%d min ago').format(Math.floor(s / 60));
	return _('%d h ago').format(Math.floor(s / 3600));
}

function row(label, value, extra) {
	return E('tr', { 'class': 'tr' }, [
		E('td', { 'class': 'td left', 'width': '33%' }, [ label ]),
		E('td', { 'class': 'td left' }, [ text(value) ].concat(extra || []))
	]);
}

// The site's failover group, when it has one: the active hub, the hubs of the
// group, how often the overlay moved and why it last did.
function failoverOf(h) {
	const f = Array.isArray(h.failover) ? h.failover[0] : null;
	return (f !== null && typeof f === 'object') ? f : null;
}

function siteTable(r) {
	const s = (r.status !== null && typeof r.status === 'object') ? r.status : {};
	const h = (r.health !== null && typeof r.health === 'object') ? r.health : {};
	let agent;
	if (r.running === true)
		agent = E('span', { 'class': 'va-agent', 'data-running': 'true', 'style': 'color:' + stateColours.up }, [ _('running') ]);
	else if (r.running === false)
		agent = E('span', { 'class': 'va-agent', 'data-running': 'false', 'style': 'color:' + stateColours.blackhole + ';font-weight:bold' }, [ _('not running') ]);
	else
		agent = E('span', { 'class': 'va-agent', 'data-running': 'unknown' }, [ _('unknown') ]);

	const rows = [
		E('tr', { 'class': 'tr' }, [ E('td', { 'class': 'td left', 'width': '33%' }, [ _('Agent') ]), E('td', { 'class': 'td left' }, [ agent ]) ]),
		row(_('Role'), h.role || s.role),
		row(_('Interface'), h.if_name || s.if_name),
		row(_('Agent version'), h.version || s.version),
		row(_('Configuration version'), h.config_version),
		row(_('Last apply'), h.applied_at),
		row(_('Apply error'), h.apply_error ? h.apply_error : (h.applied_at ? _('none') : ''))
	];
	if (typeof h.probation_version === 'number' && h.probation_version > 0)
		rows.push(row(_('On probation'), _('version %d until %s').format(h.probation_version, text(h.probation_deadline))));
	if (h.last_rollback)
		rows.push(row(_('Last rollback'), h.last_rollback));
	const written = Date.parse(text(h.ts));
	if (!isNaN(written) && typeof r.now === 'number') {
		const secs = Math.max(0, Math.round(r.now - written / 1000));
		const late = typeof h.watch_sec === 'number' && h.watch_sec > 0 && secs > 3 * h.watch_sec;
		rows.push(row(_('Health written'), age(secs), late ? [
			E('span', { 'style': 'color:' + stateColours.stale }, [ ' ' + _('(late: the watch or the agent has stopped)') ])
		] : []));
	}
	const f = failoverOf(h);
	if (f) {
		let moved = _('%d switches').format(typeof f.switches === 'number' ? f.switches : 0);
		if (f.last_switch)
			moved += ', ' + _('last %s: %s').format(text(f.last_switch), text(f.last_reason));
		rows.push(row(_('Active hub'), text(f.active) + (f.active !== f.preferred ? ' ' + _('(preferred: %s)').format(text(f.preferred)) : '') + '; ' + moved));
	}
	if ('repairs' in h)
		rows.push(row(_('Repairs / re-resolutions'), text(h.repairs) + ' / ' + text(h.reresolves)));
	if (r.status_error)
		rows.push(row(_('Status file'), text(r.status_file) + ': ' + text(r.status_error)));
	if (r.health_error)
		rows.push(row(_('Health file'), text(r.health_file) + ': ' + text(r.health_error)));
	rows.push(row(_('Log'), text(r.log)));
	return E('table', { 'class': 'table', 'id': 'va-duvov-site' }, rows);
}

function peerTable(r) {
	const h = (r.health !== null && typeof r.health === 'object') ? r.health : {};
	const peers = Array.isArray(h.peers) ? h.peers : [];
	const f = failoverOf(h);
	const hubs = (f && Array.isArray(f.hubs)) ? f.hubs : [];
	const head = [ _('Name'), _('State'), _('Handshake'), _('Endpoint'), _('Received'), _('Sent') ];
	if (f)
		head.push(_('Hub'));
	const rows = [ E('tr', { 'class': 'tr table-titles' }, head.map(t => E('th', { 'class': 'th' }, [ t ]))) ];
	for (const p of peers) {
		if (p === null || typeof p !== 'object')
			continue;
		const state = text(p.state);
		const colour = stateColours.hasOwnProperty(state) ? stateColours[state] : '#000';
		const cells = [
			E('td', { 'class': 'td va-name' }, [ text(p.name) ]),
			E('td', { 'class': 'td va-state' }, [
				E('span', { 'data-state': state, 'style': 'color:' + colour + ';font-weight:bold' }, [ state ])
			]),
			E('td', { 'class': 'td va-age' }, [ age(p.handshake_age_s) ]),
			E('td', { 'class': 'td va-endpoint' }, [ text(p.endpoint) || '-' ]),
			E('td', { 'class': 'td va-rx' }, [ bytes(p.rx_bytes) ]),
			E('td', { 'class': 'td va-tx' }, [ bytes(p.tx_bytes) ])
		];
		if (f) {
			const active = p.name === f.active;
			cells.push(E('td', { 'class': 'td va-hub' }, [
				active ? E('span', { 'style': 'color:' + stateColours.up + ';font-weight:bold' }, [ _('active') ])
				       : (hubs.indexOf(p.name) >= 0 ? _('standby') : '')
			]));
		}
		rows.push(E('tr', { 'class': 'tr va-peer' }, cells));
	}
	if (rows.length === 1)
		rows.push(E('tr', { 'class': 'tr placeholder' }, [
			E('td', { 'class': 'td' }, [ r.health ? _('No peers configured.') : _('No peer health: the agent is not running or its watch is off.') ])
		]));
	return E('table', { 'class': 'table', 'id': 'va-duvov-peers' }, rows);
}

function content(r) {
	return [
		E('div', { 'class': 'cbi-section' }, [ E('h3', {}, [ _('Site') ]), siteTable(r) ]),
		E('div', { 'class': 'cbi-section' }, [ E('h3', {}, [ _('Peers') ]), peerTable(r) ])
	];
}

return view.extend({
	load: function() {
		return callStatus();
	},

	render: function(report) {
		const body = E('div', { 'id': 'va-duvov-status' }, content(report || {}));
		poll.add(function() {
			return callStatus().then(function(r) {
				dom.content(body, content(r || {}));
			});
		}, 5);
		return E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, [ _('SD-WAN') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('State of the SD-WAN agent and its WireGuard peers, refreshed every 5 seconds.') ]),
			body
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
