// Stand-in of the few parts of LuCI's client-side API that the package's view
// uses, written from LuCI's documentation: the global E() and _(),
// String.prototype.format, and the classes view (extend, load, render),
// rpc (declare, over rpcd's JSON-RPC ubus endpoint), poll (add) and dom
// (append, content). A view is loaded as LuCI loads one: its 'require'
// directives name the classes it gets, its body returns the view class.
'use strict';
(function() {
	String.prototype.format = function() {
		const args = Array.prototype.slice.call(arguments);
		return this.replace(/%(\.(\d+))?([sdf%])/g, function(m, _p, prec, conv) {
			if (conv === '%')
				return '%';
			const v = args.shift();
			if (conv === 'd')
				return String(Math.trunc(Number(v)));
			if (conv === 'f')
				return Number(v).toFixed(prec === undefined ? 6 : Number(prec));
			return String(v);
		});
	};

	window._ = function(s) { return s; };

	const dom = {
		// Documented behaviour: a Node is appended; an array appends each item,
		// non-Node items as text nodes; a function is called with the node and
		// its result appended; any other non-null value goes into innerHTML.
		append: function(node, children) {
			if (children === null || children === undefined)
				return null;
			if (Array.isArray(children)) {
				let last = null;
				for (const c of children) {
					if (c instanceof Node)
						last = node.appendChild(c);
					else if (c !== null && c !== undefined)
						last = node.appendChild(document.createTextNode(String(c)));
				}
				return last;
			}
			if (typeof children === 'function')
				return dom.append(node, children(node));
			if (children instanceof Node)
				return node.appendChild(children);
			node.innerHTML += String(children);
			return node.lastChild;
		},
		content: function(node, children) {
			while (node.firstChild)
				node.removeChild(node.firstChild);
			return dom.append(node, children);
		}
	};

	window.E = function(tag, attrs, children) {
		const el = document.createElement(tag);
		for (const k in (attrs || {})) {
			const v = attrs[k];
			if (v === null || v === undefined)
				continue;
			if (typeof v === 'function')
				el.addEventListener(k.replace(/^on/, ''), v);
			else
				el.setAttribute(k, String(v));
		}
		dom.append(el, children);
		return el;
	};

	let rpcId = 1;
	const rpc = {
		// ubus calls as rpcd's HTTP endpoint takes them: JSON-RPC "call" with
		// the session id, object, method and arguments; the reply's result is
		// [status, data]. expect picks a member ('' is the whole reply) and
		// stands in for it when the reply lacks it or has another type.
		declare: function(opts) {
			return function() {
				const params = {};
				(opts.params || []).forEach((name, i) => { params[name] = arguments[i]; });
				return fetch('/ubus', {
					method: 'POST',
					headers: { 'Content-Type': 'application/json' },
					body: JSON.stringify({ jsonrpc: '2.0', id: rpcId++, method: 'call',
						params: [ '00000000000000000000000000000000', opts.object, opts.method, params ] })
				}).then(res => res.json()).then(function(msg) {
					if (!Array.isArray(msg.result) || msg.result[0] !== 0)
						throw new Error('RPC call to ' + opts.object + '/' + opts.method + ' failed: ' +
							JSON.stringify(msg.result || msg.error));
					let data = msg.result[1];
					if (opts.expect) {
						const key = Object.keys(opts.expect)[0];
						const def = opts.expect[key];
						if (key !== '')
							data = (data !== null && typeof data === 'object') ? data[key] : undefined;
						const sameType = data !== undefined && data !== null &&
							Array.isArray(data) === Array.isArray(def) && typeof data === typeof def;
						if (!sameType)
							data = def;
					}
					return opts.filter ? opts.filter(data) : data;
				});
			};
		}
	};

	const poll = {
		add: function(fn, interval) {
			const tick = function() {
				Promise.resolve(fn()).catch(e => console.error(e)).then(() => setTimeout(tick, interval * 1000));
			};
			setTimeout(tick, interval * 1000);
			return true;
		}
	};

	const view = {
		extend: function(proto) {
			return function() {
				Promise.resolve(proto.load()).then(data => proto.render(data)).then(function(node) {
					dom.content(document.getElementById('view'), node);
					document.body.setAttribute('data-rendered', 'true');
				}).catch(function(e) {
					dom.content(document.getElementById('view'), [ E('pre', { 'class': 'alert-message error' }, [ String(e) ]) ]);
					document.body.setAttribute('data-rendered', 'error');
				});
			};
		}
	};

	const classes = { view: view, rpc: rpc, poll: poll, dom: dom };

	window.loadView = function(url) {
		return fetch(url).then(res => res.text()).then(function(src) {
			const names = [];
			const re = /^[ \t]*'require ([a-z]+)';/mg;
			let m;
			while ((m = re.exec(src)) !== null)
				names.push(m[1]);
			const body = new Function(names.join(','), src);
			const View = body.apply(null, names.map(n => classes[n]));
			return new View();
		});
	};
})();
